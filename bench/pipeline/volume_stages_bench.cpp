// Timings of the image stages on a 256x256x176 int16 scan at 1 mm resampled to 0.75 mm (working
// grid 235x341x341). Each stage is timed in rounds that alternate with a plain copy of as many
// bytes as the stage writes, so that both see the same load on a shared machine; the figures
// are the best round of each and their ratio. Run from the repository root:
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORP_BUILD_BENCH=ON && cmake --build build-bench --target volume_stages_bench && build-bench/bench/pipeline/volume_stages_bench
//
// Two references: "copy" is a memcpy between two buffers that already hold their pages (memory
// bandwidth alone); "new copy" copies into a newly allocated vector, which also pays for
// fresh pages, as every stage that returns a new volume does. Targets: to_canonical with the
// mirroring permutation that sends the input's fastest axis to canonical z within 3x of "copy"
// (into a volume that holds its pages, as the identity line too); the cubic resample on all
// cores within 4x of "copy".

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "pipeline/canonical.hpp"
#include "pipeline/crop.hpp"
#include "pipeline/resample.hpp"

namespace {

constexpr int kRounds = 9;

double elapsed_ms(const std::function<void()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Best times of the stage, a warm copy and a copy into new storage of `bytes` bytes, in rounds
// that alternate the three. `release`, untimed, frees what a round of the stage made, so that
// no round pays for returning the previous round's memory.
void measure(const char* what, size_t bytes, const std::function<void()>& stage,
             const std::function<void()>& release = [] {}) {
  std::vector<float> a(bytes / sizeof(float), 1.0f), b(bytes / sizeof(float), 2.0f);
  double best_stage = 1e300, best_copy = 1e300, best_new = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    best_copy = std::min(best_copy, elapsed_ms([&] { std::memcpy(b.data(), a.data(), bytes); }));
    std::vector<float> c;
    best_new = std::min(best_new, elapsed_ms([&] { c = a; }));
    c = std::vector<float>();
    best_stage = std::min(best_stage, elapsed_ms(stage));
    release();
  }
  std::printf("%-46s %8.2f ms  %5.2fx copy (%6.2f ms)  %5.2fx new copy (%6.2f ms)\n", what,
              best_stage, best_stage / best_copy, best_copy, best_stage / best_new, best_new);
}

}  // namespace

int main() {
  const int64_t d0 = 256, d1 = 256, d2 = 176;
  const int64_t n = d0 * d1 * d2;
  std::vector<int16_t> image(static_cast<size_t>(n));
  uint32_t state = 12345u;
  for (auto& v : image) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<int16_t>(1 + (state >> 22));  // 1 .. 1024: every voxel is foreground
  }

  zorp::Affine identity;
  for (int r = 0; r < 3; ++r) identity.m[r][r] = 1.0f;
  // Input axis 0 becomes canonical z, axis 1 canonical x, axis 2 canonical y, all mirrored.
  zorp::Affine worst;
  worst.m[2][0] = -1.0f;
  worst.m[0][1] = -1.0f;
  worst.m[1][2] = -1.0f;
  for (const zorp::Affine* a : {&identity, &worst}) zorp::check_affine(*a);
  const zorp::AxisCodes identity_codes = zorp::axis_codes(identity);
  const zorp::AxisCodes worst_codes = zorp::axis_codes(worst);

  const size_t canonical_bytes = static_cast<size_t>(n) * sizeof(float);
  std::printf("input %lldx%lldx%lld int16, canonical volume %zu MB\n", static_cast<long long>(d0),
              static_cast<long long>(d1), static_cast<long long>(d2), canonical_bytes >> 20);
  zorp::Volume canonical;
  measure("to_canonical, identity", canonical_bytes,
          [&] { zorp::to_canonical(image.data(), d0, d1, d2, identity_codes, canonical); });
  measure("to_canonical, fastest axis to z, mirrored", canonical_bytes,
          [&] { zorp::to_canonical(image.data(), d0, d1, d2, worst_codes, canonical); });
  zorp::Volume fresh;
  measure(
      "  the same into a new volume", canonical_bytes,
      [&] { zorp::to_canonical(image.data(), d0, d1, d2, worst_codes, fresh); },
      [&] { fresh = zorp::Volume(); });

  zorp::to_canonical(image.data(), d0, d1, d2, identity_codes, canonical);
  zorp::ForegroundCrop crop;
  measure(
      "crop_to_foreground + zscore_normalize", canonical_bytes,
      [&] {
        crop = zorp::crop_to_foreground(canonical);
        zorp::zscore_normalize(crop.volume);
      },
      [&] { crop.volume = zorp::Volume(); });
  crop = zorp::crop_to_foreground(canonical);
  zorp::zscore_normalize(crop.volume);

  const int64_t ext[3] = {crop.volume.nz, crop.volume.ny, crop.volume.nx};
  const float voxel[3] = {1.0f, 1.0f, 1.0f};
  const float spacing[3] = {0.75f, 0.75f, 0.75f};
  const auto w = zorp::target_extents(ext, voxel, spacing);
  const size_t work_bytes = static_cast<size_t>(w[0] * w[1] * w[2]) * sizeof(float);
  std::printf("working grid %lldx%lldx%lld, %zu MB\n", static_cast<long long>(w[0]),
              static_cast<long long>(w[1]), static_cast<long long>(w[2]), work_bytes >> 20);

  const int all = omp_get_max_threads();
  zorp::Volume result, one, many;
  omp_set_num_threads(1);
  measure(
      "resample_volume (cubic), 1 thread", work_bytes,
      [&] { result = zorp::resample_volume(crop.volume, w[0], w[1], w[2]); },
      [&] { one = std::move(result); });
  omp_set_num_threads(all);
  char label[64];
  std::snprintf(label, sizeof label, "resample_volume (cubic), %d threads", all);
  measure(
      label, work_bytes, [&] { result = zorp::resample_volume(crop.volume, w[0], w[1], w[2]); },
      [&] { many = std::move(result); });
  if (one.samples.size() != many.samples.size() ||
      std::memcmp(one.samples.data(), many.samples.data(), one.samples.size() * sizeof(float))) {
    std::printf("MISMATCH between 1 and %d threads\n", all);
    return 1;
  }
  return 0;
}
