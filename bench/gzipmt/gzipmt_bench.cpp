// Decoder throughput on a ~200 MB mixed file (float32 noise, float16-rounded values, zeros,
// text), compressed with `gzip -6`, `pigz -6` and `pigz -6 -i`, against zlib (one inflate call
// into a buffer of the right size) and libdeflate measured in the same run; and a multi-member
// input at two sizes, to show the decode time is linear in the input.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORP_BUILD_BENCH=ON
//   cmake --build build-bench --target gzipmt_bench && build-bench/bench/gzipmt/gzipmt_bench [MB]
//
// Needs gzip, pigz and libdeflate-dev (scripts/setup.sh --bench). Files go to a temporary folder
// that is removed at the end. Ratios are times over the zlib time of the same input (lower is
// faster), or speed-ups over the built-in engine on one thread.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gzipmt/container.hpp"
#include "gzipmt/gzip_decode.hpp"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes make_mixed(size_t total) {
  Bytes out;
  out.reserve(total);
  std::mt19937_64 rng(12345);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  const char* words[] = {"model", "weights", "layer", "conv", "bias", "kernel", "scale", "the", "of",
                         "voxel", "label", "tensor", "float", "batch", "norm", "= ", "\n", ", ", "0.5", "1e-3"};
  const size_t chunk = 1 << 20;
  int kind = 0;
  while (out.size() < total) {
    const size_t n = std::min(chunk, total - out.size());
    const size_t start = out.size();
    out.resize(start + n);
    uint8_t* p = out.data() + start;
    switch (kind % 10) {
      case 0: case 1: case 2:  // float32 noise
        for (size_t i = 0; i + 4 <= n; i += 4) { float f = normal(rng); std::memcpy(p + i, &f, 4); }
        break;
      case 3: case 4: case 5:  // float16-rounded values
        for (size_t i = 0; i + 4 <= n; i += 4) {
          float f = normal(rng);
          uint32_t u;
          std::memcpy(&u, &f, 4);
          u &= 0xFFFFE000u;
          std::memcpy(p + i, &u, 4);
        }
        break;
      case 6: case 7:  // zeros
        std::memset(p, 0, n);
        break;
      default: {  // text
        size_t i = 0;
        while (i < n) {
          const char* w = words[rng() % 20];
          const size_t len = std::min(std::strlen(w), n - i);
          std::memcpy(p + i, w, len);
          i += len;
          if (i < n) p[i++] = ' ';
        }
      }
    }
    ++kind;
  }
  return out;
}

void write_file(const fs::path& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// zlib in memory: one inflate call into a buffer of the right size (gzip members in a loop).
void zlib_decode(const Bytes& in, Bytes& out) {
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    const int r = inflate(&s, Z_FINISH);
    if (r == Z_STREAM_END && s.avail_in >= 2 && s.next_in[0] == 0x1F && s.next_in[1] == 0x8B) {
      inflateReset(&s);
      continue;
    }
    if (r != Z_STREAM_END) { std::fprintf(stderr, "zlib failed (%d)\n", r); std::exit(1); }
    break;
  }
  inflateEnd(&s);
}

void libdeflate_decode(libdeflate_decompressor* d, const Bytes& in, Bytes& out) {
  size_t n = 0;
  if (libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &n) != LIBDEFLATE_SUCCESS) {
    std::fprintf(stderr, "libdeflate failed\n");
    std::exit(1);
  }
}

void set_engine(bool builtin, int threads) {
  setenv("KIRV_NO_LIBZ", builtin ? "1" : "0", 1);
  setenv("ZLIBMT_THREADS", std::to_string(threads).c_str(), 1);
}

// gzip_decode alone: the check of its output and the release of the output's memory (a caller's
// work, tens of milliseconds for 200 MB) are outside the timed part.
double decode_seconds(const Bytes& in, const Bytes& expect, bool builtin, int threads, int runs) {
  set_engine(builtin, threads);
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const zorp::GrowBuffer out = zorp::gzip_decode(in.data(), in.size(), 0, 1, "gzip");
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (out.size != expect.size() || std::memcmp(out.data, expect.data(), expect.size()) != 0) {
      std::fprintf(stderr, "wrong output\n");
      std::exit(1);
    }
  }
  return best;
}

// The engine alone: one stream into a fixed buffer, no container copies.
double engine_seconds(const Bytes& in, Bytes& out, bool builtin, int threads, int runs) {
  return best_of(runs, [&] {
    zorp::ByteSink sink;
    sink.data = out.data();
    sink.capacity = out.size();
    if (!zorp::decode_container(in.data(), in.size(), sink, zorp::kFormatGzip, threads,
                                builtin ? zorp::kEngineBuiltin : zorp::kEngineAutomatic, false)) {
      std::fprintf(stderr, "engine decode failed\n");
      std::exit(1);
    }
  });
}

Bytes multi_member(const Bytes& data, size_t member_size) {
  Bytes out;
  for (size_t off = 0; off < data.size(); off += member_size) {
    const size_t n = std::min(member_size, data.size() - off);
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    Bytes buf(deflateBound(&s, n));
    s.next_in = const_cast<Bytef*>(data.data() + off);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = buf.data();
    s.avail_out = static_cast<uInt>(buf.size());
    deflate(&s, Z_FINISH);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(s.total_out));
    deflateEnd(&s);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 200;
  const int runs = 3;
  const fs::path dir = fs::temp_directory_path() / ("gzipmt_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf("generating %zu MB of mixed data in %s\n", mb, dir.c_str());
  const Bytes plain = make_mixed(mb << 20);
  write_file(dir / "mixed", plain);
  struct Input { const char* label; std::string command; fs::path file; Bytes data; };
  std::vector<Input> inputs = {
      {"gzip -6", "gzip -6 -c", dir / "mixed.gzip.gz", {}},
      {"pigz -6", "pigz -6 -c", dir / "mixed.pigz.gz", {}},
      {"pigz -6 -i", "pigz -6 -i -c", dir / "mixed.pigzi.gz", {}},
  };
  for (Input& in : inputs) {
    const std::string cmd = in.command + " '" + (dir / "mixed").string() + "' > '" + in.file.string() + "'";
    if (std::system(cmd.c_str()) != 0) { std::fprintf(stderr, "failed: %s\n", cmd.c_str()); return 1; }
    in.data = read_file(in.file);
  }

  libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
  Bytes out(plain.size());
  const double mbytes = static_cast<double>(plain.size()) / 1e6;
  auto rate = [mbytes](double s) { return mbytes / s; };

  std::printf("\nMB/s of output (best of %d); ratio = time / zlib time of the same input (lower is faster)\n", runs);
  for (const Input& in : inputs) {
    // References as the decoder's callers see them: the output in a fresh vector of the right size.
    const double z = best_of(runs, [&] { Bytes fresh(plain.size()); zlib_decode(in.data, fresh); });
    const double l = best_of(runs, [&] { Bytes fresh(plain.size()); libdeflate_decode(ld, in.data, fresh); });
    // Engines alone: one buffer reused across runs, so no page faults in the figures.
    const double zr = best_of(runs, [&] { zlib_decode(in.data, out); });
    const double e1 = engine_seconds(in.data, out, true, 1, runs);
    const double e8 = engine_seconds(in.data, out, true, 8, runs);
    const double b1 = decode_seconds(in.data, plain, true, 1, runs);
    const double b8 = decode_seconds(in.data, plain, true, 8, runs);
    const double s1 = decode_seconds(in.data, plain, false, 1, runs);
    const double s8 = decode_seconds(in.data, plain, false, 8, runs);
    std::printf("\n%s (%.1f MB compressed)\n", in.label, static_cast<double>(in.data.size()) / 1e6);
    std::printf("  zlib in memory               %7.0f MB/s\n", rate(z));
    std::printf("  libdeflate                   %7.0f MB/s  ratio %.2f\n", rate(l), l / z);
    std::printf("  zlib, reused buffer          %7.0f MB/s\n", rate(zr));
    std::printf("  built-in, reused buffer, 1   %7.0f MB/s  ratio %.2f to zlib with a reused buffer\n", rate(e1), e1 / zr);
    std::printf("  built-in, reused buffer, 8   %7.0f MB/s  speed-up %.2f over 1 thread\n", rate(e8), e1 / e8);
    std::printf("  gzip_decode built-in, 1      %7.0f MB/s  ratio %.2f; speed %.2fx the built-in engine alone on 1 thread (target: at least 0.9)\n",
                rate(b1), b1 / z, e1 / b1);
    std::printf("  gzip_decode built-in, 8      %7.0f MB/s  ratio %.2f  speed-up %.2f over 1 thread, %.2f over libdeflate\n",
                rate(b8), b8 / z, b1 / b8, l / b8);
    std::printf("  gzip_decode system zlib, 1   %7.0f MB/s  ratio %.2f\n", rate(s1), s1 / z);
    std::printf("  gzip_decode system zlib, 8   %7.0f MB/s  ratio %.2f  speed-up %.2f over 1 thread\n",
                rate(s8), s8 / z, s1 / s8);
  }

  // Multi-member input: members of 64 KiB, at half and full size, on 8 threads.
  const Bytes half_plain(plain.begin(), plain.begin() + static_cast<long>(plain.size() / 2));
  const Bytes members_half = multi_member(half_plain, 64 << 10);
  const Bytes members_full = multi_member(plain, 64 << 10);
  const double th = decode_seconds(members_half, half_plain, true, 8, runs);
  const double tf = decode_seconds(members_full, plain, true, 8, runs);
  const double t1 = decode_seconds(members_full, plain, true, 1, runs);
  std::printf("\nmulti-member, 64 KiB members (%zu members), built-in\n", (plain.size() + 65535) / 65536);
  std::printf("  8 threads: half %.0f MB/s, full %.0f MB/s; full / (2 x half) time %.2f (1.0 = linear)\n",
              rate(th) / 2, rate(tf), tf / (2 * th));
  std::printf("  1 thread:  full %.0f MB/s; 8-thread time / 1-thread time %.2f\n", rate(t1), tf / t1);

  libdeflate_free_decompressor(ld);
  fs::remove_all(dir);
  return 0;
}
