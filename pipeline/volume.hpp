#pragma once

#include <cstdint>
#include <vector>

namespace zorp {

// The product of extents as an element count. Throws std::runtime_error naming the extents
// when one is negative or the product does not fit in 64 bits, so that no allocation is ever
// sized by an overflowed product.
int64_t checked_count(int64_t a, int64_t b, int64_t c, int64_t d = 1);

// A single-precision image on a regular grid: sample (z, y, x) at (z*ny + y)*nx + x, x (world x)
// fastest. The record owns its samples.
struct Volume {
  std::vector<float> samples;
  int64_t nz = 0;
  int64_t ny = 0;
  int64_t nx = 0;

  // Sets the extents and makes the samples exactly nz*ny*nx zeros, whatever they held before.
  void reset(int64_t z, int64_t y, int64_t x);
};

// Class-major scores over a grid: sample (c, z, y, x) at ((c*nz + z)*ny + y)*nx + x.
struct ClassVolume {
  std::vector<float> samples;
  int64_t nc = 0;
  int64_t nz = 0;
  int64_t ny = 0;
  int64_t nx = 0;
};

}  // namespace zorp
