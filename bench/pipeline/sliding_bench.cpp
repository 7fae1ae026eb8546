// Host-side cost of the sliding window: everything but the network, with an engine that copies
// its scores from a precomputed table. Working grid 235x341x341, patch (256, 256, 192),
// 18 classes, one fold (another patch as the third argument). Each stage is timed on its own (best of the repeats) and set against one
// plain copy of an accumulator-sized buffer measured in the same run; the whole call is timed
// too, and the peak resident memory of that call is reported.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORP_BUILD_BENCH=ON
//   cmake --build build-bench --target sliding_bench
//   build-bench/bench/pipeline/sliding_bench [threads (0: all cores)] [repeats] [patch ZxYxX]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/pipeline/bench_util.hpp"
#include "pipeline/console.hpp"
#include "pipeline/sliding_window.hpp"

namespace zorp {
void console_print(const char*) {}  // the benchmark runs with the console off
}  // namespace zorp

using bench::best_of;
using bench::Clock;
using bench::ms_since;
using bench::peak_rss_mib;
using bench::TableEngine;

int main(int argc, char** argv) {
  const int32_t threads = argc > 1 ? std::atoi(argv[1]) : 0;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const int64_t C = 18;
  int64_t patch[3] = {256, 256, 192};
  if (argc > 3 && std::sscanf(argv[3], "%ldx%ldx%ld", &patch[0], &patch[1], &patch[2]) != 3) {
    std::fprintf(stderr, "patch must be ZxYxX\n");
    return 2;
  }
  zorp::Volume volume;
  volume.reset(235, 341, 341);
  for (size_t i = 0; i < volume.samples.size(); ++i) {
    volume.samples[i] = static_cast<float>(i % 1009) * 0.001f;
  }
  const int64_t padded_ext[3] = {std::max(patch[0], volume.nz), std::max(patch[1], volume.ny),
                                 std::max(patch[2], volume.nx)};
  const int64_t extents[3] = {volume.nz, volume.ny, volume.nx};
  const int64_t offsets[3] = {(padded_ext[0] - extents[0]) / 2, (padded_ext[1] - extents[1]) / 2,
                              (padded_ext[2] - extents[2]) / 2};
  const int64_t padded_count = padded_ext[0] * padded_ext[1] * padded_ext[2];
  const int64_t patch_count = patch[0] * patch[1] * patch[2];
  const int64_t acc_count = C * padded_count;
  const int64_t workers = zorp::worker_count(threads);
  std::printf("sliding window, host side: grid %lldx%lldx%lld padded to %lldx%lldx%lld, patch "
              "%lldx%lldx%lld, %lld classes, 1 fold, %lld worker threads\n",
              (long long)volume.nz, (long long)volume.ny, (long long)volume.nx,
              (long long)padded_ext[0], (long long)padded_ext[1], (long long)padded_ext[2],
              (long long)patch[0], (long long)patch[1], (long long)patch[2], (long long)C,
              (long long)workers);
  std::printf("accumulator %.0f MiB\n", static_cast<double>(acc_count) * 4.0 / 1048576.0);

  // 1. The whole call, first, so that the peak memory is its own (plus the input volume).
  const double rss_before = peak_rss_mib();
  double engine_ms = 0.0;
  zorp::EngineFactory factory = [&](const std::string&, const int64_t p[3], int32_t,
                                    const std::string&, const zorp::EngineOptions&,
                                    bool) -> std::unique_ptr<zorp::Engine> {
    return std::make_unique<TableEngine>(C, p[0] * p[1] * p[2], &engine_ms);
  };
  // The first run pays for first-touching fresh memory; the best run is reported beside it.
  double first_total_ms = 0.0, total_ms = 1e300, engine_once_ms = 0.0;
  for (int r = 0; r < repeats; ++r) {
    engine_ms = 0.0;
    const auto t0 = Clock::now();
    zorp::ClassVolume result = zorp::sliding_window(volume, {"table"}, patch, C, threads, 0.5f,
                                                    false, "cpu", "", zorp::EngineOptions{},
                                                    factory);
    const double ms = ms_since(t0);
    if (r == 0) first_total_ms = ms;
    if (ms < total_ms) {
      total_ms = ms;
      engine_once_ms = engine_ms;
    }
  }
  const double rss_peak = peak_rss_mib();

  // 2. Each stage on its own, with the same buffers the call makes.
  const auto zs = zorp::tile_starts(padded_ext[0], patch[0], 0.5f);
  const auto ys = zorp::tile_starts(padded_ext[1], patch[1], 0.5f);
  const auto xs = zorp::tile_starts(padded_ext[2], patch[2], 0.5f);
  const int64_t tiles = static_cast<int64_t>(zs.size() * ys.size() * xs.size());

  zorp::Volume padded;
  const double pad_ms = best_of(repeats, [&] {
    const auto t0 = Clock::now();
    zorp::release(padded.samples);
    padded.nz = padded_ext[0];
    padded.ny = padded_ext[1];
    padded.nx = padded_ext[2];
    zorp::pad_volume(volume, padded, workers);
    return ms_since(t0);
  });
  zorp::FloatBuffer gaussian;
  const double gaussian_ms = best_of(repeats, [&] {
    const auto t0 = Clock::now();
    gaussian = zorp::gaussian_weights(patch, 0.125f, 10.0f, threads);
    return ms_since(t0);
  });
  zorp::ClassVolume acc;
  zorp::FloatBuffer weight_sum, patch_buf, scores;
  const double alloc_ms = best_of(repeats, [&] {
    acc.samples.clear();
    acc.samples.shrink_to_fit();
    const auto t0 = Clock::now();
    zorp::release(weight_sum);
    zorp::release(patch_buf);
    zorp::release(scores);
    zorp::zero_fill(acc.samples, acc_count, workers);
    zorp::zero_fill(weight_sum, padded_count, workers);
    zorp::zero_fill(patch_buf, patch_count, workers);
    zorp::zero_fill(scores, C * patch_count, workers);
    return ms_since(t0);
  });
  acc.nc = C;
  acc.nz = padded_ext[0];
  acc.ny = padded_ext[1];
  acc.nx = padded_ext[2];
  TableEngine engine(C, patch_count, &engine_ms);
  engine.run_tile(patch_buf.data(), scores.data());

  double gather_ms = 0.0, accumulate_ms = 0.0, weights_ms = 0.0;
  for (int r = 0; r < repeats; ++r) {
    double g = 0.0, a = 0.0, w = 0.0;
    std::fill(weight_sum.begin(), weight_sum.end(), 0.0f);
    for (int64_t tz : zs)
      for (int64_t ty : ys)
        for (int64_t tx : xs) {
          auto t0 = Clock::now();
          zorp::gather_patch(padded, patch, tz, ty, tx, patch_buf.data(), workers);
          g += ms_since(t0);
          t0 = Clock::now();
          zorp::TileAccumulation tile{acc.samples.data(), scores.data(), gaussian.data(), C,
                                      patch[0], patch[1], patch[2], tz, ty, tx,
                                      padded_ext[0], padded_ext[1], padded_ext[2]};
          zorp::accumulate_tile(tile, workers);
          a += ms_since(t0);
          t0 = Clock::now();
          zorp::add_tile_weights(weight_sum.data(), gaussian.data(), patch, tz, ty, tx,
                                 padded_ext, workers);
          w += ms_since(t0);
        }
    gather_ms = r == 0 ? g : std::min(gather_ms, g);
    accumulate_ms = r == 0 ? a : std::min(accumulate_ms, a);
    weights_ms = r == 0 ? w : std::min(weights_ms, w);
  }
  zorp::release(scores);
  zorp::release(patch_buf);
  zorp::release(padded.samples);
  double normalize_ms = 0.0;
  {
    const auto t0 = Clock::now();
    zorp::normalize_and_crop(acc, weight_sum, 1, extents, offsets, workers);
    normalize_ms = ms_since(t0);  // in place, so measured once
  }
  zorp::release(acc.samples);
  zorp::release(weight_sum);

  // 3. The reference: one plain copy of an accumulator-sized buffer, both sides already touched.
  double copy_ms = 0.0;
  {
    std::vector<float> src(static_cast<size_t>(acc_count), 1.0f);
    std::vector<float> dst(static_cast<size_t>(acc_count), 0.0f);
    copy_ms = best_of(repeats, [&] {
      const auto t0 = Clock::now();
      std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
      return ms_since(t0);
    });
    if (dst[static_cast<size_t>(acc_count) / 2] != 1.0f) std::printf("copy check failed\n");
  }

  auto row = [&](const char* name, double ms) {
    std::printf("  %-30s %9.1f ms  %6.2f x copy\n", name, ms, ms / copy_ms);
  };
  std::printf("\nreference: plain copy of the accumulator (%.0f MiB): %.1f ms\n",
              static_cast<double>(acc_count) * 4.0 / 1048576.0, copy_ms);
  std::printf("stages (%lld tiles):\n", (long long)tiles);
  row("padding", pad_ms);
  row("gaussian map", gaussian_ms);
  row("buffers (zero fill)", alloc_ms);
  row("gather", gather_ms);
  row("accumulation", accumulate_ms);
  row("weight sum", weights_ms);
  row("normalisation + crop", normalize_ms);
  row("sum of stages", pad_ms + gaussian_ms + alloc_ms + gather_ms + accumulate_ms + weights_ms +
                           normalize_ms);
  std::printf("whole call:\n");
  row("total, first run", first_total_ms);
  row("total, best run", total_ms);
  row("engine (table copies), best run", engine_once_ms);
  row("host side (best - its engine)", total_ms - engine_once_ms);
  std::printf("peak resident memory of the call: %.0f MiB (before it %.0f MiB; accumulator "
              "%.0f MiB, peak / accumulator %.2f)\n",
              rss_peak, rss_before, static_cast<double>(acc_count) * 4.0 / 1048576.0,
              rss_peak / (static_cast<double>(acc_count) * 4.0 / 1048576.0));
  return 0;
}
