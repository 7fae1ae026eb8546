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
// positive. Along x, outputs also go sixteen at a time where a vector unit takes them: chunk j
// (outputs 16 j ..) reads inputs from x_base[j] on (-1: a chunk whose taps span more than 32
// inputs, computed one output at a time), and its lanes' lower and upper taps lie x_lo and x_hi
// past it.
struct LinearTaps {
  int64_t in[3];
  int64_t out[3];
  AxisTaps z, y, x;
  std::vector<int64_t> x_base;
  std::vector<int32_t> x_lo, x_hi;  // 16 per chunk
};
LinearTaps linear_taps(int64_t zi, int64_t yi, int64_t xi, int64_t zo, int64_t yo, int64_t xo);

// Row (z, y) of the trilinear resampling of `in` (taps.in samples): taps.out[2] values into
// `out`. resample_linear computes every row with it, so the values are the same bits.
void linear_row(const float* in, const LinearTaps& taps, int64_t z, int64_t y, float* out);

// Asks for the four input rows that linear_row reads for row (z, y), ahead of the call: for a
// caller that goes through many volumes' rows at once, more streams than the hardware follows.
// Inlined by force: GCC drops calls of a function whose only statements are prefetches.
__attribute__((always_inline)) inline void prefetch_linear_row(const float* in, const LinearTaps& taps, int64_t z,
                                                               int64_t y) {
  const int64_t yi = taps.in[1], xi = taps.in[2];
  const size_t uz = static_cast<size_t>(z), uy = static_cast<size_t>(y);
  const int64_t planes[2] = {taps.z.i1[uz] * yi, taps.z.i2[uz] * yi};
  const int64_t rows[2] = {taps.y.i1[uy], taps.y.i2[uy]};
  for (int64_t plane : planes) {
    for (int64_t row : rows) {
      const char* p = reinterpret_cast<const char*>(in + (plane + row) * xi);
      for (int64_t b = 0; b < xi * static_cast<int64_t>(sizeof(float)); b += 64) __builtin_prefetch(p + b, 0, 3);
    }
  }
}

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
