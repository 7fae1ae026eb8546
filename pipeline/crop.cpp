#include "pipeline/crop.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pipeline/interrupt.hpp"

namespace zorp {

namespace {

// Below this many samples a pass is not worth handing to threads.
constexpr int64_t kParallelSamples = int64_t(1) << 16;

void check_samples(const Volume& v, const char* what) {
  const int64_t n = checked_count(v.nz, v.ny, v.nx);
  if (static_cast<uint64_t>(n) != v.samples.size()) {
    throw std::runtime_error(std::string(what) + ": volume of " + std::to_string(v.nz) + "x" +
                             std::to_string(v.ny) + "x" + std::to_string(v.nx) + " holds " +
                             std::to_string(v.samples.size()) + " samples");
  }
}

// Index of the first sample of row[0, n) that is not equal to 0, or n. Looks at blocks of 16
// samples at a time so that the compiler can test a block in a few vector instructions.
int64_t first_foreground(const float* row, int64_t n) {
  constexpr int64_t kBlock = 16;
  int64_t x = 0;
  for (; x + kBlock <= n; x += kBlock) {
    bool any = false;
    for (int64_t e = 0; e < kBlock; ++e) any |= (row[x + e] != 0.0f);
    if (any) break;
  }
  while (x < n && row[x] == 0.0f) ++x;
  return x;
}

}  // namespace

ForegroundCrop crop_to_foreground(const Volume& source) {
  check_samples(source, "foreground crop");
  const int64_t nz = source.nz, ny = source.ny, nx = source.nx;
  int64_t lo[3] = {nz, ny, nx};  // z, y, x
  int64_t hi[3] = {-1, -1, -1};
  const float* s = source.samples.data();
  // A volume without samples has no rows to visit, however large its other extents. Slices go
  // to the threads, each keeping its own bounds; the smallest and largest of them do not depend
  // on the split. A thread that sees an interrupt skips the rest of its slices.
  const int64_t scan_nz = source.samples.empty() ? 0 : nz;
  const bool parallel = scan_nz * ny * nx >= kParallelSamples;
#pragma omp parallel if (parallel)
  {
    int64_t t_lo[3] = {nz, ny, nx};
    int64_t t_hi[3] = {-1, -1, -1};
#pragma omp for schedule(static) nowait
    for (int64_t z = 0; z < scan_nz; ++z) {
      if (interrupt_requested()) continue;
      for (int64_t y = 0; y < ny; ++y) {
        const float* row = s + (z * ny + y) * nx;
        const int64_t first = first_foreground(row, nx);
        if (first == nx) continue;
        int64_t last = nx - 1;
        while (row[last] == 0.0f) --last;  // stops at `first` at the latest
        t_lo[0] = std::min(t_lo[0], z);
        t_hi[0] = std::max(t_hi[0], z);
        t_lo[1] = std::min(t_lo[1], y);
        t_hi[1] = std::max(t_hi[1], y);
        t_lo[2] = std::min(t_lo[2], first);
        t_hi[2] = std::max(t_hi[2], last);
      }
    }
#pragma omp critical(zorp_crop_bounds)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], t_lo[a]);
      hi[a] = std::max(hi[a], t_hi[a]);
    }
  }
  check_interrupt();

  ForegroundCrop crop;
  if (hi[0] < 0) {
    crop.volume = source;
    crop.z_hi = nz;
    crop.y_hi = ny;
    crop.x_hi = nx;
    return crop;
  }
  crop.z_lo = lo[0];
  crop.z_hi = hi[0] + 1;
  crop.y_lo = lo[1];
  crop.y_hi = hi[1] + 1;
  crop.x_lo = lo[2];
  crop.x_hi = hi[2] + 1;
  const int64_t bz = crop.z_hi - crop.z_lo, by = crop.y_hi - crop.y_lo, bx = crop.x_hi - crop.x_lo;
  // Every sample of the crop is copied below, by the threads that first touch its pages.
  size_unfilled(crop.volume.samples, checked_count(bz, by, bx));
  crop.volume.nz = bz;
  crop.volume.ny = by;
  crop.volume.nx = bx;
  float* d = crop.volume.samples.data();
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t z = 0; z < bz; ++z) {
    for (int64_t y = 0; y < by; ++y) {
      const float* from = s + ((crop.z_lo + z) * ny + (crop.y_lo + y)) * nx + crop.x_lo;
      std::memcpy(d + (z * by + y) * bx, from, static_cast<size_t>(bx) * sizeof(float));
    }
  }
  return crop;
}

// Sums of integers stay exact in double while they stay below 2^53 in magnitude, in any order
// and grouping: the sums in storage order are then the same bits as sums of parts added
// together. The sum of the squares bounds them all (an integer's square is at least its
// magnitude), and a sum of non-negative terms computed below 2^53 was exact at every step. Such
// is every scan stored as integers. The parts go to the threads; where a sample is not an
// integer, or the squares add up to 2^53 or more, the samples are summed in storage order on one
// thread.
Moments storage_order_moments(const float* s, size_t n) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  constexpr size_t kSlab = size_t(1) << 22;       // samples between two looks at an interrupt
  constexpr size_t kPart = size_t(1) << 18;       // samples of one thread's part
  const int64_t parts = static_cast<int64_t>((n + kPart - 1) / kPart);
  double sum = 0.0, sum_sq = 0.0;
  bool integers = true;
#pragma omp parallel for schedule(static) reduction(+ : sum, sum_sq) reduction(&& : integers) \
    if (n >= static_cast<size_t>(kParallelSamples))
  for (int64_t k = 0; k < parts; ++k) {
    if (interrupt_requested()) continue;
    const size_t first = static_cast<size_t>(k) * kPart, end = std::min(n, first + kPart);
    double part = 0.0, part_sq = 0.0;
    bool whole = true;
    for (size_t i = first; i < end; ++i) {
      const double v = s[i];
      // An integer of at most 2^53 (larger magnitudes take the sums in storage order anyway).
      whole = whole && std::fabs(v) <= kExact && v == static_cast<double>(static_cast<int64_t>(v));
      part += v;
      part_sq += v * v;
    }
    sum += part;
    sum_sq += part_sq;
    integers = integers && whole;
  }
  check_interrupt();
  if (integers && sum_sq < kExact) return Moments{sum, sum_sq};
  Moments m;
  for (size_t i = 0; i < n; ++i) {
    if (i % kSlab == 0) check_interrupt();
    const double v = s[i];
    m.sum += v;
    m.sum_sq += v * v;
  }
  return m;
}

void zscore_normalize(Volume& volume) {
  check_samples(volume, "normalisation");
  const size_t n = volume.samples.size();
  if (n == 0) return;
  float* s = volume.samples.data();
  const Moments moments = storage_order_moments(s, n);
  const double count = static_cast<double>(n);
  const double mean = moments.sum / count;
  double variance = moments.sum_sq / count - mean * mean;
  if (variance < 0.0) variance = 0.0;
  double deviation = std::sqrt(variance);
  if (deviation < 1e-8) deviation = 1e-8;
  const float m = static_cast<float>(mean);
  const float d = static_cast<float>(deviation);
  const int64_t count_i = static_cast<int64_t>(n);
#pragma omp parallel for schedule(static) if (count_i >= kParallelSamples)
  for (int64_t i = 0; i < count_i; ++i) s[i] = (s[i] - m) / d;
}

std::array<int64_t, 3> target_extents(const int64_t extents[3], const float voxel[3],
                                      const float spacing[3]) {
  static const char* const kAxis[3] = {"Z", "Y", "X"};
  std::array<int64_t, 3> out{};
  for (int k = 0; k < 3; ++k) {
    if (!(spacing[k] > 0.0f) || !std::isfinite(spacing[k])) {
      throw std::runtime_error("spacing must be a positive finite number of mm (got " +
                               std::to_string(spacing[k]) + ")");
    }
    const double cells =
        (static_cast<double>(voxel[k]) / static_cast<double>(spacing[k])) *
        static_cast<double>(extents[k]);
    // Also catches NaN and infinity, for which no integer extent exists.
    if (!(std::fabs(cells) < 0x1p62)) {
      throw std::runtime_error(std::string("working grid along ") + kAxis[k] + " (" +
                               std::to_string(extents[k]) + " voxels of " +
                               std::to_string(voxel[k]) + " mm) is too large");
    }
    // A thin slab at a coarse spacing rounds to 0 voxels: keep one, since every later stage
    // needs a sample along each axis.
    out[static_cast<size_t>(k)] = std::max<int64_t>(std::llround(cells), 1);
  }
  return out;
}

}  // namespace zorp
