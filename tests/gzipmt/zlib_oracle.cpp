/*
 * zlib serves here as the reference that the decoder's tests compare against, and this file also
 * makes their inputs. zlib_reference inflates one stream at a time through inflate_one and chains
 * gzip members. decode runs the decoder under test into a growing buffer, so both results come
 * back as a Decoded with the same fields. zlib_compress and run_compressor produce compressed
 * streams, while text_data and mixed_data produce reproducible content for a given seed.
 */
#include "zlib_oracle.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "gzipmt/container.hpp"

namespace zorp::test {

namespace {

// Inflates one stream at data with zlib; true at its end. used receives the bytes it took.
bool inflate_one(const uint8_t* data, size_t size, int window_bits, Bytes& out, uint64_t& used) {
  z_stream s{};
  if (inflateInit2(&s, window_bits) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(data);
  s.avail_in = static_cast<uInt>(size);
  uint8_t buffer[1 << 16];
  int r = Z_OK;
  // Each pass gives inflate a fresh 64 KiB buffer and keeps whatever it filled.
  while (r == Z_OK) {
    s.next_out = buffer;
    s.avail_out = sizeof buffer;
    r = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
    // If Z_BUF_ERROR comes back while output room is left, the input ran out before the stream's
    // end, so the loop stops and the call returns false. If the buffer was full instead, only the
    // output blocked and the loop continues.
    if (r == Z_BUF_ERROR && s.avail_out != 0) break;  // input ended inside the stream
    if (r == Z_BUF_ERROR) r = Z_OK;
  }
  // total_in also counts the gzip header and trailer when window bits are 31, so the caller can
  // find where the next member starts.
  used = s.total_in;
  inflateEnd(&s);
  return r == Z_STREAM_END;
}

}  // namespace

Decoded zlib_reference(const uint8_t* data, size_t size, Wrapper wrapper) {
  Decoded d;
  if (wrapper == Wrapper::kRaw) {
    d.ok = inflate_one(data, size, -15, d.bytes, d.consumed);
    return d;
  }
  if (wrapper == Wrapper::kZlib) {
    d.ok = inflate_one(data, size, 15, d.bytes, d.consumed);
    return d;
  }
  // Every member appends to the same d.bytes. consumed moves only after a member completes. For
  // example, members of 100 and 50 bytes followed by three zero bytes leave consumed at 150 and ok
  // true. A member that fails returns ok false with consumed at the last complete member.
  uint64_t at = 0;
  for (;;) {
    uint64_t used = 0;
    if (!inflate_one(data + at, size - at, 16 + 15, d.bytes, used)) return d;
    at += used;
    d.consumed = at;
    if (size - at < 2 || data[at] != 0x1F || data[at + 1] != 0x8B) break;
  }
  d.ok = true;
  return d;
}

Decoded decode(const uint8_t* data, size_t size, Wrapper wrapper, int threads, int engine) {
  Decoded d;
  GrowBuffer buffer;
  ByteSink sink;
  sink.owner = &buffer;
  // The Wrapper is passed to the decoder as a StreamFormat by its numeric value.
  d.ok = decode_container(data, size, sink, static_cast<StreamFormat>(wrapper), threads, engine, false,
                          &d.consumed);
  sink.finish();
  d.bytes.assign(buffer.data, buffer.data + buffer.size);
  return d;
}

Bytes zlib_compress(const Bytes& data, Wrapper wrapper, const DeflateOptions& options) {
  // These are zlib window bits: -15 for raw deflate, 31 (16+15) for gzip, and 15 for a zlib
  // header.
  const int bits = wrapper == Wrapper::kRaw ? -15 : wrapper == Wrapper::kGzip ? 31 : 15;
  z_stream s{};
  if (deflateInit2(&s, options.level, Z_DEFLATED, bits, 8, options.strategy) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  if (options.dictionary != nullptr) {
    deflateSetDictionary(&s, options.dictionary->data(), static_cast<uInt>(options.dictionary->size()));
  }
  Bytes out;
  uint8_t buffer[1 << 16];
  size_t at = 0;
  int flush;
  do {
    // A flush_every of 0 makes the whole input one piece. For 100 KB with flush_every 40 KB, the
    // pieces are 40, 40 and 20 KB; the first two end with options.flush and the last with
    // Z_FINISH. Empty data gets Z_FINISH at once and yields an empty stream.
    const size_t piece = options.flush_every ? options.flush_every : data.size();
    const size_t n = std::min(piece, data.size() - at);
    s.next_in = const_cast<Bytef*>(data.data() + at);
    s.avail_in = static_cast<uInt>(n);
    at += n;
    flush = at == data.size() ? Z_FINISH : options.flush;
    do {
      s.next_out = buffer;
      s.avail_out = sizeof buffer;
      deflate(&s, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
    } while (s.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&s);
  return out;
}

Bytes run_compressor(const std::string& command, const Bytes& data) {
  namespace fs = std::filesystem;
  static int serial = 0;
  const fs::path base = fs::temp_directory_path() /
                        ("gzipmt_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
  const fs::path in = base.string() + ".in";
  const fs::path out = base.string() + ".out";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                            static_cast<std::streamsize>(data.size()));
  const std::string line = command + " < '" + in.string() + "' > '" + out.string() + "'";
  const int status = std::system(line.c_str());
  std::ifstream file(out, std::ios::binary);
  Bytes result((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  fs::remove(in);
  fs::remove(out);
  // Both files are removed before the throw, so a failed command leaves none behind.
  if (status != 0) throw std::runtime_error("command failed: " + line);
  return result;
}

// Words are drawn from the 16 entries and each is followed by a space. Output stops at exactly
// size bytes, even in the middle of a word.
Bytes text_data(size_t size, uint32_t seed) {
  static const char* words[] = {"voxel", "label", "tensor", "the", "of", "kernel", "weights", "layer",
                                "scale", "\n", ", ", "0.25", "conv3d", "bias", "norm", "fold"};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = words[rng() % 16];
    for (const char* c = w; *c && out.size() < size; ++c) out.push_back(static_cast<uint8_t>(*c));
    if (out.size() < size) out.push_back(' ');
  }
  return out;
}

Bytes mixed_data(size_t size, uint32_t seed, size_t piece) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  Bytes out;
  out.reserve(size);
  // The kinds cycle 0 to 3: float32 noise, float16-rounded noise, zeros, then text. Each piece is
  // min(piece, remaining) bytes.
  for (int kind = 0; out.size() < size; kind = (kind + 1) % 4) {
    const size_t n = std::min(piece, size - out.size());
    if (kind == 3) {
      const Bytes text = text_data(n, rng());
      out.insert(out.end(), text.begin(), text.end());
      continue;
    }
    const size_t start = out.size();
    out.resize(start + n, 0);
    if (kind == 2) continue;  // zeros
    // Only whole 4-byte floats are written, so a tail of n%4 bytes stays zero; n=10 leaves bytes 8
    // and 9 zero.
    for (size_t i = 0; i + 4 <= n; i += 4) {
      const float f = normal(rng);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      // Clearing the low 13 mantissa bits leaves 10 mantissa bits, as many as float16 holds.
      if (kind == 1) u &= 0xFFFFE000u;  // float16 precision
      std::memcpy(out.data() + start + i, &u, 4);
    }
  }
  return out;
}

}  // namespace zorp::test
