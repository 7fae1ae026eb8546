// Host-side work of one whole call, everything but the network: a 256x256x176 int16 image at
// 1 mm through the canonical copy, crop, z-score, cubic resample to 0.75 mm, the sliding window
// with an engine that copies its scores from a table (default patch, 18 classes, one fold),
// the back-resampling of the scores and the labels in the input's axes. Each stage is set
// against one plain copy of an accumulator-sized buffer measured in the same run; the peak
// resident memory of the call is reported.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORP_BUILD_BENCH=ON
//   cmake --build build-bench --target call_bench
//   build-bench/bench/pipeline/call_bench [threads (0: all cores)]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/pipeline/bench_util.hpp"
#include "pipeline/canonical.hpp"
#include "pipeline/class_output.hpp"
#include "pipeline/console.hpp"
#include "pipeline/crop.hpp"
#include "pipeline/resample.hpp"
#include "pipeline/sliding_window.hpp"

namespace zorp {
void console_print(const char*) {}  // the benchmark runs with the console off
}  // namespace zorp

int main(int argc, char** argv) {
  using bench::Clock;
  using bench::ms_since;
  const int32_t threads = argc > 1 ? std::atoi(argv[1]) : 0;
  const int64_t dims[3] = {256, 256, 176};
  const int64_t C = 18;
  const int64_t patch[3] = {256, 256, 192};
  const float spacing = 0.75f;

  // A noisy image with no zero voxel, so the crop keeps the whole volume.
  std::vector<int16_t> image(static_cast<size_t>(dims[0] * dims[1] * dims[2]));
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<int16_t>(1 + (i * 2654435761u) % 900);
  zorp::Affine affine;
  for (int i = 0; i < 3; ++i) affine.m[i][i] = 1.0f;

  struct Stage {
    const char* name;
    double ms;
  };
  std::vector<Stage> stages;
  double engine_ms = 0.0;
  const double rss_before = bench::peak_rss_mib();
  const auto call_start = Clock::now();

  auto t = Clock::now();
  zorp::check_affine(affine);
  const zorp::AxisCodes codes = zorp::axis_codes(affine);
  zorp::Volume canonical;
  zorp::to_canonical(image.data(), dims[0], dims[1], dims[2], codes, canonical);
  const zorp::Affine grid = zorp::canonical_affine(affine, codes, dims);
  stages.push_back({"canonical copy", ms_since(t)});

  t = Clock::now();
  zorp::ForegroundCrop crop = zorp::crop_to_foreground(canonical);
  zorp::OutputPlacement place{};
  place.canonical[0] = canonical.nz;
  place.canonical[1] = canonical.ny;
  place.canonical[2] = canonical.nx;
  zorp::release(canonical.samples);
  zorp::zscore_normalize(crop.volume);
  stages.push_back({"crop + z-score", ms_since(t)});
  place.lo[0] = crop.z_lo, place.lo[1] = crop.y_lo, place.lo[2] = crop.x_lo;
  place.hi[0] = crop.z_hi, place.hi[1] = crop.y_hi, place.hi[2] = crop.x_hi;
  for (int i = 0; i < 3; ++i) place.dims[i] = dims[i];
  place.codes = codes;

  t = Clock::now();
  const float voxel[3] = {std::fabs(grid.m[2][2]), std::fabs(grid.m[1][1]), std::fabs(grid.m[0][0])};
  const float spacings[3] = {spacing, spacing, spacing};
  const int64_t cropped[3] = {crop.volume.nz, crop.volume.ny, crop.volume.nx};
  const auto work = zorp::target_extents(cropped, voxel, spacings);
  zorp::Volume working = zorp::resample_volume(crop.volume, work[0], work[1], work[2]);
  zorp::release(crop.volume.samples);
  stages.push_back({"cubic resample", ms_since(t)});

  t = Clock::now();
  zorp::EngineFactory factory = [&](const std::string&, const int64_t p[3], int32_t,
                                    const std::string&, const zorp::EngineOptions&,
                                    bool) -> std::unique_ptr<zorp::Engine> {
    return std::make_unique<bench::TableEngine>(C, p[0] * p[1] * p[2], &engine_ms);
  };
  zorp::ClassVolume scores = zorp::sliding_window(working, {"table"}, patch, C, threads, 0.5f, false,
                                                  "cpu", "", zorp::EngineOptions{}, factory);
  zorp::release(working.samples);
  stages.push_back({"sliding window (host part)", ms_since(t) - engine_ms});

  t = Clock::now();
  zorp::ClassVolume box = zorp::scores_to_box(std::move(scores), place);
  stages.push_back({"scores back to the box", ms_since(t)});

  t = Clock::now();
  std::vector<uint8_t> labels(image.size());
  zorp::box_labels_to_input(box, place, false, labels.data());
  stages.push_back({"labels in input axes", ms_since(t)});
  const double call_ms = ms_since(call_start) - engine_ms;
  const double rss_peak = bench::peak_rss_mib();
  const int64_t acc_bytes = C * std::max(patch[0], work[0]) * std::max(patch[1], work[1]) *
                            std::max(patch[2], work[2]) * 4;
  box = zorp::ClassVolume{};

  // Reference: one pass of memory traffic the size of the accumulator.
  std::vector<char> a(static_cast<size_t>(acc_bytes), 1), b(static_cast<size_t>(acc_bytes), 0);
  const double copy_ms = bench::best_of(3, [&] {
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), a.size());
    return ms_since(t0);
  });

  std::printf("whole call, host side: image %lldx%lldx%lld int16, working grid %lldx%lldx%lld, "
              "patch %lldx%lldx%lld, %lld classes, 1 fold, threads %d\n",
              (long long)dims[0], (long long)dims[1], (long long)dims[2], (long long)work[0],
              (long long)work[1], (long long)work[2], (long long)patch[0], (long long)patch[1],
              (long long)patch[2], (long long)C, threads);
  std::printf("reference: plain copy of %.0f MiB: %.1f ms\n", acc_bytes / 1048576.0, copy_ms);
  std::printf("%-28s %10s %8s\n", "stage", "ms", "x copy");
  for (const Stage& s : stages) std::printf("%-28s %10.1f %8.2f\n", s.name, s.ms, s.ms / copy_ms);
  std::printf("%-28s %10.1f %8.2f\n", "total (engine excluded)", call_ms, call_ms / copy_ms);
  std::printf("engine table copies: %.1f ms (not counted)\n", engine_ms);
  std::printf("peak memory: %.0f MiB (%.0f MiB before the call), %.2fx the accumulator\n", rss_peak,
              rss_before, rss_peak / (acc_bytes / 1048576.0));
  return 0;
}
