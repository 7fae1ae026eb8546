#pragma once

// The steps between reorientation and resampling: the foreground crop, z-score normalisation and
// the extents of the working grid.

#include <array>
#include <cstddef>
#include <cstdint>

#include "pipeline/volume.hpp"

namespace zorp {

// A cropped volume and its half-open box in the source volume's indices: the crop holds source
// samples z_lo <= z < z_hi, y_lo <= y < y_hi, x_lo <= x < x_hi.
struct ForegroundCrop {
  Volume volume;
  int64_t z_lo = 0;
  int64_t z_hi = 0;
  int64_t y_lo = 0;
  int64_t y_hi = 0;
  int64_t x_lo = 0;
  int64_t x_hi = 0;
};

// The smallest box holding every sample that is not equal to 0 (negative values and NaN count,
// +0 and -0 do not). With no such sample the crop is a copy of the whole source. The source is
// not changed. Throws std::runtime_error when the source's samples do not match its extents.
ForegroundCrop crop_to_foreground(const Volume& source);

// Normalises in place to zero mean and unit standard deviation (population statistics over every
// sample, the deviation floored at 1e-8). An empty volume is left unchanged.
void zscore_normalize(Volume& volume);

// The sums zscore_normalize takes its statistics from: of the n samples and of their squares,
// each the bits of one double accumulator in storage order (exposed for tests).
struct Moments {
  double sum = 0.0;
  double sum_sq = 0.0;
};
Moments storage_order_moments(const float* samples, size_t n);

// Extents (Z, Y, X) of the grid that covers `extents` voxels of size `voxel` mm at `spacing` mm:
// round-half-away-from-zero of (voxel / spacing) * extent per axis, and at least 1. Throws
// std::runtime_error for a spacing that is not a positive finite number, or a voxel size or
// result that no extent can hold.
std::array<int64_t, 3> target_extents(const int64_t extents[3], const float voxel[3],
                                      const float spacing[3]);

}  // namespace zorp
