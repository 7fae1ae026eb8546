#pragma once

// Pieces shared by the pipeline benchmarks: timing, peak memory, an engine that lends its
// scores from a table instead of running a network, and the stages of one whole call.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/canonical.hpp"
#include "pipeline/class_output.hpp"
#include "pipeline/crop.hpp"
#include "pipeline/engine.hpp"
#include "pipeline/resample.hpp"
#include "pipeline/sliding_window.hpp"
#include "pipeline/volume.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double best_of(int repeats, const std::function<double()>& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, run());
  return best;
}

inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Scores every patch with the same table, held channels-last the way the runtime's CPU session
// leaves its scores, and lends it: the cost of taking a session's output, with no network. The
// time spent scoring is added to *engine_ms.
class TableEngine : public zorp::Engine {
 public:
  TableEngine(int64_t classes, int64_t patch_count, double* engine_ms)
      : classes_(classes), count_(static_cast<size_t>(patch_count * classes)), table_(new float[count_]),
        engine_ms_(engine_ms) {
    // Huge pages where the kernel grants them, as the session's storage has: advised before the
    // first write.
    zorp::advise_huge_pages(table_.get(), count_ * sizeof(float));
    for (size_t i = 0; i < count_; ++i) table_[i] = static_cast<float>(i / static_cast<size_t>(classes) % 251) * 0.01f;
  }
  void run_tile(const float*, float* scores) override {
    const auto t0 = Clock::now();
    const size_t voxels = count_ / static_cast<size_t>(classes_);
    for (size_t v = 0; v < voxels; ++v) {
      for (int64_t c = 0; c < classes_; ++c) scores[static_cast<size_t>(c) * voxels + v] = table_[v * static_cast<size_t>(classes_) + static_cast<size_t>(c)];
    }
    *engine_ms_ += ms_since(t0);
  }
  ScoreView run_tile_in_place(const float*) override { return ScoreView{table_.get(), true}; }
  int64_t num_classes() const override { return classes_; }

 private:
  int64_t classes_;
  size_t count_;
  std::unique_ptr<float[]> table_;
  double* engine_ms_;
};

struct Stage {
  const char* name;
  double ms;
};

// One whole call's stages on an int16 image with an identity affine (1 mm voxels): canonical
// copy, crop and z-score, cubic resample to `spacing`, the sliding window over one fold with the
// engines of `make`, and the labels of the scores resampled to the crop box, in the input's
// axes. The
// stage times include whatever the engines take; *work receives the working grid.
inline std::vector<Stage> run_call(const std::vector<int16_t>& image, const int64_t dims[3], float spacing,
                                   const int64_t patch[3], int64_t classes, int32_t threads,
                                   const zorp::EngineFactory& make, int64_t work_out[3]) {
  std::vector<Stage> stages;
  zorp::Affine affine;
  for (int i = 0; i < 3; ++i) affine.m[i][i] = 1.0f;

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
  for (int i = 0; i < 3; ++i) work_out[i] = work[static_cast<size_t>(i)];
  zorp::Volume working = zorp::resample_volume(crop.volume, work[0], work[1], work[2]);
  zorp::release(crop.volume.samples);
  stages.push_back({"cubic resample", ms_since(t)});

  t = Clock::now();
  zorp::ClassVolume scores = zorp::sliding_window(working, {"fold"}, patch, classes, threads, 0.5f, false, "cpu",
                                                  "", zorp::EngineOptions{}, make);
  zorp::release(working.samples);
  stages.push_back({"sliding window", ms_since(t)});

  t = Clock::now();
  std::vector<uint8_t> labels(image.size());
  zorp::labels_to_input(scores, place, false, labels.data());
  stages.push_back({"labels from the scores", ms_since(t)});
  return stages;
}

// A noisy int16 image with no zero voxel, so that the crop keeps the whole volume.
inline std::vector<int16_t> noisy_image(const int64_t dims[3]) {
  std::vector<int16_t> image(static_cast<size_t>(dims[0] * dims[1] * dims[2]));
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<int16_t>(1 + (i * 2654435761u) % 900);
  return image;
}

// One pass of memory traffic of `bytes` (a copy between two buffers already touched), on
// `threads` threads, each its own contiguous share; best of three.
inline double parallel_copy_ms(size_t bytes, int threads) {
  std::vector<char> a(bytes, 1), b(bytes, 0);
  const int n = std::max(threads, 1);
  return best_of(3, [&] {
    const auto t0 = Clock::now();
#pragma omp parallel for num_threads(n) schedule(static)
    for (int part = 0; part < n; ++part) {
      const size_t first = bytes / static_cast<size_t>(n) * static_cast<size_t>(part);
      const size_t last = part + 1 == n ? bytes : bytes / static_cast<size_t>(n) * static_cast<size_t>(part + 1);
      std::memcpy(b.data() + first, a.data() + first, last - first);
    }
    return ms_since(t0);
  });
}

}  // namespace bench
