#pragma once

namespace zorp {

// Voxel-to-world matrix: 4x4 single precision, row-major; maps voxel indices counted from 0,
// (i, j, k, 1), to world coordinates in mm.
struct Affine {
  float m[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
};

}  // namespace zorp
