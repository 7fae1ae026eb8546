// The decoder's entry and its containers.
#include "gzipmt/gzip_decode.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gzipmt/checksum.hpp"
#include "gzipmt/container.hpp"
#include "gzipmt/inflate_parallel.hpp"
#include "gzipmt/parallel_for.hpp"

namespace zorp {

namespace {

constexpr uint8_t kGzipId1 = 0x1F;
constexpr uint8_t kGzipId2 = 0x8B;
constexpr uint8_t kDeflateMethod = 8;
constexpr uint64_t kGzipMinimum = 18;  // 10-byte header, 8-byte trailer
constexpr uint8_t kFlagHeaderCrc = 1 << 1;
constexpr uint8_t kFlagExtra = 1 << 2;
constexpr uint8_t kFlagName = 1 << 3;
constexpr uint8_t kFlagComment = 1 << 4;

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Skips a zero-terminated field from offset; without a terminator the field runs to the end.
uint64_t skip_zero_terminated(const uint8_t* data, uint64_t length, uint64_t offset, std::string* text) {
  if (offset >= length) {
    if (text) text->clear();
    return offset + 1;
  }
  const void* zero = std::memchr(data + offset, 0, static_cast<size_t>(length - offset));
  const uint64_t end = zero ? static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - data) : length;
  if (text) text->assign(reinterpret_cast<const char*>(data + offset), static_cast<size_t>(end - offset));
  return end + 1;
}

bool inflate_stream(const uint8_t* data, uint64_t length, ByteSink& sink, int threads,
                    InflateEngine engine, uint64_t& deflate_bytes) {
  uint64_t end_bit = 0;
  const bool ok = inflate_parallel(data, length, sink, threads, engine, end_bit);
  deflate_bytes = (end_bit + 7) / 8;
  return ok;
}

// Below this a wrong guess costs more than the copy it saves.
constexpr uint64_t kHintMinimum = uint64_t{1} << 20;
// Deflate encodes at most 258 bytes in 2 bits (a match with 1-bit length and distance codes).
constexpr uint64_t kMaxExpansion = 1032;

std::atomic<int> g_output_fill{0};

// An output buffer of n bytes whose content the decode writes.
void make_output(GrowBuffer& out, uint64_t n) {
  out.resize(n);
  const int fill = g_output_fill.load();
  if (fill != 0) std::memset(out.data, fill, static_cast<size_t>(n));
}

uint64_t gzip_size_hint(const uint8_t* data, uint64_t length, StreamFormat format) {
  if (format == kFormatZlib || format == kFormatRaw || length < kGzipMinimum) return 0;
  const uint64_t isize = load_le32(data + length - 4);
  return std::min(isize, length * kMaxExpansion);
}

}  // namespace

bool parse_gzip_header(const uint8_t* data, uint64_t length, uint64_t& deflate_offset, std::string* name) {
  if (length < kGzipMinimum || data[0] != kGzipId1 || data[1] != kGzipId2 || data[2] != kDeflateMethod) {
    return false;
  }
  const uint8_t flags = data[3];
  uint64_t offset = 10;
  if (flags & kFlagExtra) offset = 12 + (uint64_t{data[10]} | (uint64_t{data[11]} << 8));
  if (flags & kFlagName) offset = skip_zero_terminated(data, length, offset, name);
  if (flags & kFlagComment) offset = skip_zero_terminated(data, length, offset, nullptr);
  if (flags & kFlagHeaderCrc) offset += 2;
  deflate_offset = offset;
  return offset < length;
}

bool decode_container(const uint8_t* data, uint64_t length, ByteSink& sink, StreamFormat format,
                      int threads, InflateEngine engine_request, bool accept_missing_zlib_trailer,
                      uint64_t* consumed, std::string* first_member_name) {
  const InflateEngine engine = choose_inflate_engine(engine_request);
  uint64_t used = 0;
  auto report = [&](bool ok) {
    if (consumed) *consumed = used;
    return ok;
  };

  if (format == kFormatRaw) {
    sink.history_floor = sink.size;
    uint64_t n = 0;
    const bool ok = inflate_stream(data, length, sink, threads, engine, n);
    used = n;
    return report(ok);
  }

  if (format == kFormatZlib) {
    if (length < 2) return report(false);
    const uint8_t cmf = data[0];
    const uint8_t flg = data[1];
    if ((cmf & 15) != kDeflateMethod || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20)) {
      return report(false);
    }
    const uint64_t h = sink.size;
    sink.history_floor = h;
    uint64_t n = 0;
    if (!inflate_stream(data + 2, length - 2, sink, threads, engine, n)) return report(false);
    used = std::min(n + 6, length);
    if (n + 6 > length) return report(accept_missing_zlib_trailer);
    const uint32_t expected = load_be32(data + n + 2);
    return report(parallel_checksum(false, sink.data + h, sink.size - h, threads) == expected);
  }

  uint64_t member = 0;
  uint32_t members_unasked = 0;
  for (bool first = true;; first = false) {
    // Many tiny members yield little output each: they are counted like blocks.
    if (sink.stop != nullptr && ++members_unasked >= kStopPollBlocks) {
      members_unasked = 0;
      if (sink.poll_stop()) return report(false);
    }
    uint64_t header = 0;
    if (!parse_gzip_header(data + member, length - member, header, first ? first_member_name : nullptr)) {
      return report(false);
    }
    const uint64_t start = member + header;
    const uint64_t h = sink.size;
    sink.history_floor = h;
    uint64_t n = 0;
    if (!inflate_stream(data + start, length - start, sink, threads, engine, n)) return report(false);
    const uint64_t trailer = start + n;
    if (trailer > length || length - trailer < 8) return report(false);
    const uint32_t crc = load_le32(data + trailer);
    const uint32_t isize = load_le32(data + trailer + 4);
    const uint64_t produced = sink.size - h;
    if (static_cast<uint32_t>(produced) != isize ||
        parallel_checksum(true, sink.data + h, produced, threads) != crc) {
      return report(false);
    }
    member = trailer + 8;
    used = member;
    // Anything after a member that does not begin like one is ignored; a remainder that does is
    // decoded as a member, and fails when it is too short to be one.
    if (length - member < 2 || data[member] != kGzipId1 || data[member + 1] != kGzipId2) {
      return report(true);
    }
  }
}

int decode_threads_from_environment() {
  const char* value = std::getenv("ZLIBMT_THREADS");
  if (value == nullptr || value[0] == '\0') return 0;
  const long parsed = std::strtol(value, nullptr, 10);
  if (parsed < 1) return 0;
  return parsed > kMaxDecodeThreads ? kMaxDecodeThreads : static_cast<int>(parsed);
}

GrowBuffer gzip_decode(const uint8_t* data, size_t length, size_t expected_size, StreamFormat format,
                       const char* name) {
  return gzip_decode(data, length, expected_size, format, name, kNoLimit);
}

GrowBuffer gzip_decode(const uint8_t* data, size_t length, size_t expected_size, StreamFormat format,
                       const char* name, uint64_t max_size, DecodeStopQuery stop) {
  const int threads = decode_threads_from_environment();
  const std::string prefix = name ? name : "";
  StopSignal signal;
  signal.query = stop;
  StopSignal* const watched = stop != nullptr ? &signal : nullptr;
  // A stopped decode fails like a corrupt one; the flag tells the two apart.
  auto throw_if_stopped = [&signal] {
    if (signal.seen()) throw DecodeStopped{};
  };
  if (expected_size > 0) {
    GrowBuffer out;
    make_output(out, expected_size);
    ByteSink sink;
    sink.data = out.data;
    sink.capacity = expected_size;
    sink.watch(watched);
    const bool ok = decode_container(data, length, sink, format, threads, kEngineAutomatic, false);
    throw_if_stopped();
    if (!ok || sink.size != expected_size) {
      throw std::runtime_error(prefix + " decode failed (corrupt, or not " + std::to_string(expected_size) +
                               " bytes)");
    }
    return out;
  }
  // A gzip file of one member (what the model store downloads) ends with its decoded size: decode
  // straight into a buffer of that size, so that the output is neither grown nor copied. Any
  // other outcome (several members, trailing bytes, a size of 4 GiB or more, corrupt data) falls
  // back to the growing buffer. The hint is bounded by what deflate can expand the input to.
  const std::string too_large = prefix + " decode failed (the data expands beyond " +
                                std::to_string(max_size) + " bytes)";
  const uint64_t hint = gzip_size_hint(data, length, format);
  if (hint >= kHintMinimum && hint <= max_size) {
    GrowBuffer out;
    bool made = true;
    try {
      make_output(out, hint);
    } catch (const std::bad_alloc&) {
      made = false;  // the size is only what the input claims: grow as usual
    }
    if (made) {
      ByteSink sink;
      sink.data = out.data;
      sink.capacity = hint;
      sink.watch(watched);
      const bool ok = decode_container(data, length, sink, format, threads, kEngineAutomatic, false);
      throw_if_stopped();
      if (ok && sink.size <= max_size) {
        out.resize(sink.size);
        return out;
      }
    }
  }
  GrowBuffer buffer;
  ByteSink sink;
  sink.owner = &buffer;
  // One byte past the bound, so that a stream that stops at the limit shows as too large.
  sink.limit = max_size == kNoLimit ? kNoLimit : max_size + 1;
  sink.watch(watched);
  const bool ok = decode_container(data, length, sink, format, threads, kEngineAutomatic, false);
  throw_if_stopped();
  sink.finish();
  if (sink.limit_reached || sink.size > max_size) throw std::runtime_error(too_large);
  if (!ok) throw std::runtime_error(prefix + " decode failed (corrupt stream)");
  return buffer;
}

namespace testing_hooks {
void set_output_fill(uint8_t value) { g_output_fill.store(value); }
}  // namespace testing_hooks

}  // namespace zorp
