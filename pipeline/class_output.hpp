#pragma once

// The last stage of a call: class scores on the working grid become labels or probabilities on
// the input's own grid (default path) or on the whole canonical grid at the working spacing
// (upsample path). The functions fill caller-owned output buffers, so the host's arrays are
// written in place.

#include <array>
#include <cstdint>

#include "pipeline/affine.hpp"
#include "pipeline/canonical.hpp"
#include "pipeline/volume.hpp"

namespace zorp {

// Group of each of the 18 classes in the merged six-group ('spm') output; group 5 is background.
extern const int8_t kSpmGroupTable[18];

// How the working grid sits in the canonical grid and how that maps back to the input array.
struct OutputPlacement {
  int64_t lo[3];         // crop box start (Z, Y, X), canonical voxels
  int64_t hi[3];         // crop box end, half-open
  int64_t canonical[3];  // canonical extents (CZ, CY, CX)
  int64_t dims[3];       // input extents (d0, d1, d2)
  AxisCodes codes;
};

// Label or channel value outside the foreground box: 5 with 'spm', else 0.
inline int fill_index(bool spm) { return spm ? 5 : 0; }

// Softmax with temperature over every voxel of a class-major volume, in place: channel c becomes
// exp(x_c * t - m) / sum. With 'spm' the six group sums are written into channels 0 to 5.
// inv_t is 1 / temperature. A temperature so small that x * t overflows gives the limit of the
// softmax (all weight on the largest scores) instead of NaN.
void softmax_probabilities(ClassVolume& scores, float inv_t, bool spm);

// The label of one voxel from its K scores at a stride of `stride` values: the first largest
// score, or with 'spm' the group with the first largest sum of exp(x_c - max).
uint8_t voxel_label(const float* x, int64_t k, int64_t stride, bool spm);

// voxel_label of each of n voxels whose K scores are class-major rows of n values.
void row_labels(const float* rows, int64_t k, int64_t n, bool spm, uint8_t* out);

// Default path, step 1: resamples each class of the working-grid scores trilinearly to the crop
// box at input resolution. The working scores are released as soon as they are read.
ClassVolume scores_to_box(ClassVolume&& working, const OutputPlacement& place);

// Default path, labels: the argmax over the box, the fill value elsewhere, in the input's axes
// (out holds d0*d1*d2 bytes).
void box_labels_to_input(const ClassVolume& box, const OutputPlacement& place, bool spm,
                         uint8_t* out);

// Default path, labels straight from the working-grid scores: the same bytes as scores_to_box
// followed by box_labels_to_input, without the box of class scores in memory. Each box row of
// every class is interpolated into a small buffer and labelled at once, on all threads.
void labels_to_input(const ClassVolume& working, const OutputPlacement& place, bool spm,
                     uint8_t* out);

// Default path, probabilities: softmax over the box in place, then each of the first
// out_classes channels placed in the canonical grid (1 in the fill channel and 0 in the others
// outside the box) and written in the input's axes as the channel's block of d0*d1*d2 values.
// `out` receives the single-precision values as their 32-bit patterns (the storage of a single
// array).
void box_probabilities_to_input(ClassVolume& box, const OutputPlacement& place, float inv_t,
                                bool spm, int64_t out_classes, uint32_t* out);

// The upsample path's output grid: the whole canonical volume at the working spacing, the
// working grid of the box placed at `origin` (one working voxel per output voxel, clipped at
// `end`), and the grid's affine.
struct UpsampleGrid {
  int64_t extents[3];  // (FZ, FY, FX)
  int64_t origin[3];   // (oZ, oY, oX)
  int64_t end[3];      // (eZ, eY, eX)
  Affine affine;
};

// canonical_affine is the canonical grid's affine A, voxel = (vz, vy, vx), working = (WZ, WY, WX).
UpsampleGrid upsample_grid(const OutputPlacement& place, const Affine& canonical_affine,
                           const float voxel[3], float spacing, const int64_t working[3]);

// Upsample path, labels: out holds FX*FY*FZ bytes (x fastest).
void upsampled_labels(const ClassVolume& working, const UpsampleGrid& grid, bool spm, uint8_t* out);

// Upsample path, probabilities: softmax over the working scores in place, then out_classes
// channel blocks of FX*FY*FZ values.
void upsampled_probabilities(ClassVolume& working, const UpsampleGrid& grid, float inv_t, bool spm,
                             int64_t out_classes, float* out);

}  // namespace zorp
