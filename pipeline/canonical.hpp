#pragma once

// Reorientation of the input image to the canonical grid: array axes along world x, y, z, each
// running toward the positive world direction. The canonical volume is a permutation and
// mirroring of the input array; no sample is interpolated.

#include <cstdint>

#include "pipeline/affine.hpp"
#include "pipeline/volume.hpp"

namespace zorp {

// For each input array axis (MATLAB dimensions 1, 2, 3): the canonical (= world) axis it becomes,
// 0 = x, 1 = y, 2 = z, and +1 when it runs toward that axis's positive direction, -1 otherwise.
struct AxisCodes {
  int32_t axis[3] = {0, 1, 2};
  int32_t flip[3] = {1, 1, 1};
};

// Rejects, with a std::runtime_error naming the element or the axis, an affine that the later
// stages cannot use: a non-finite value in the upper three rows (the 3x3 block or the translation),
// or a zero voxel size along some input axis (the component that axis_codes would choose for it
// is 0, so the canonical affine's diagonal would hold a 0). Call it before axis_codes.
void check_affine(const Affine& affine);

// Which world axis each input axis follows: column by column, the largest free component by
// magnitude, ties to the lower row, the sign giving the direction (0 and -0 count as positive).
AxisCodes axis_codes(const Affine& affine);

// Copies the input array (MATLAB storage: element (k, j, i) at (i*d1 + j)*d0 + k) into `out` in
// canonical order, converted to single precision. One overload per accepted image class. Throws
// std::runtime_error for codes that are not a permutation, negative extents or a volume too large.
void to_canonical(const double* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out);
void to_canonical(const float* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out);
void to_canonical(const int8_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out);
void to_canonical(const uint8_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out);
void to_canonical(const int16_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out);
void to_canonical(const uint16_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out);
void to_canonical(const int32_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out);
void to_canonical(const uint32_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out);

// The affine of the canonical grid: canonical voxel (x, y, z) maps to the world point of the
// input voxel it was copied from. The voxel sizes of the canonical grid are the absolute values
// of its diagonal.
Affine canonical_affine(const Affine& affine, const AxisCodes& codes, const int64_t dims[3]);

// Copies a buffer in canonical order (extents nz, ny, nx) back into the input's axis order
// (extents d0, d1, d2): the exact inverse of to_canonical's permutation. The 32-bit member copies
// words unchanged, so single-precision data passes through bit for bit. Throws
// std::runtime_error when the canonical extents do not belong to (d0, d1, d2) and the codes.
void from_canonical(const uint8_t* src, int64_t nz, int64_t ny, int64_t nx, int64_t d0, int64_t d1,
                    int64_t d2, const AxisCodes& codes, uint8_t* dst);
void from_canonical(const uint32_t* src, int64_t nz, int64_t ny, int64_t nx, int64_t d0,
                    int64_t d1, int64_t d2, const AxisCodes& codes, uint32_t* dst);

}  // namespace zorp
