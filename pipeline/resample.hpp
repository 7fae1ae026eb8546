#pragma once

// Resizing a Volume to given extents over the same physical box: separable Catmull-Rom cubic
// convolution (the working grid) and trilinear interpolation (scores on the way back). Both map
// output sample centres half a voxel in from the box edges, repeat the border samples outward,
// and give the same bits whatever the number of OpenMP threads.

#include <cstdint>
#include <vector>

#include "pipeline/volume.hpp"

namespace zorp {

// The cubic taps of one axis, one entry per output index: the four input indices c-1 .. c+2,
// clamped to the input, and the fraction t of the output centre past input index c.
struct AxisTaps {
  std::vector<int64_t> i0;
  std::vector<int64_t> i1;
  std::vector<int64_t> i2;
  std::vector<int64_t> i3;
  std::vector<float> t;
};

// Taps for `out_extent` samples over an axis of `in_extent` samples. Throws std::runtime_error
// when samples are asked of an empty axis.
AxisTaps axis_taps(int64_t out_extent, int64_t in_extent);

// The taps of a trilinear resampling from (zi, yi, xi) samples to (zo, yo, xo), all extents
// positive.
struct LinearTaps {
  int64_t in[3];
  int64_t out[3];
  AxisTaps z, y, x;
};
LinearTaps linear_taps(int64_t zi, int64_t yi, int64_t xi, int64_t zo, int64_t yo, int64_t xo);

// Row (z, y) of the trilinear resampling of `in` (taps.in samples): taps.out[2] values into
// `out`. resample_linear computes every row with it, so the values are the same bits.
void linear_row(const float* in, const LinearTaps& taps, int64_t z, int64_t y, float* out);

// Catmull-Rom resampling in three one-axis passes (X, Y, then Z). A target extent of 0, or an
// input without samples along some axis, gives a zero-filled volume of the target extents.
Volume resample_volume(const Volume& in, int64_t zo, int64_t yo, int64_t xo);

// Trilinear resampling in one pass, with the same coordinate mapping and the same empty cases.
Volume resample_volume_linear(const Volume& in, int64_t zo, int64_t yo, int64_t xo);

// The same on caller-owned samples: `in` holds zi*yi*xi values, `out` receives all zo*yo*xo
// (zeros when the input has no samples along some axis). Lets a class-major buffer be resampled
// one class block at a time without copies.
void resample_linear(const float* in, int64_t zi, int64_t yi, int64_t xi, float* out, int64_t zo,
                     int64_t yo, int64_t xo);

}  // namespace zorp
