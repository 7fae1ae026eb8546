#pragma once

#include "mex/mex_api.hpp"
#include "pipeline/class_output.hpp"
#include "pipeline/options.hpp"

namespace zorp {

// Makes the call's outputs from the summed class scores on the working grid: labels or
// probabilities in the input's axes, or on the upsampled canonical grid with its affine as the
// second output when two outputs are asked for.
void assemble_outputs(ClassVolume&& scores, const OutputPlacement& place,
                      const Affine& canonical_affine, const float voxel[3], const Options& options,
                      int nlhs, mxArray* plhs[]);

}  // namespace zorp
