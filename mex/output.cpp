// Output assembly: creates the host's output arrays and fills them from the class scores. Every
// element of an output is written by the stage that fills it (the labels or probabilities inside
// the box, the fill outside), so the arrays are made without zeros first: zeroing a 4-D
// probability output of a large scan alone took seconds.
#include "mex/output.hpp"

#include <vector>

#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"

namespace zorp {

void assemble_outputs(ClassVolume&& scores, const OutputPlacement& place, const Affine& canonical_affine,
                      const float voxel[3], const Options& o, int nlhs, mxArray* plhs[]) {
  const bool spm = o.spm == 1;
  const float inv_t = 1.0f / o.tpm_t;
  if (!o.upsample) {
    if (!o.tpm) {
      const mwSize dims[3] = {static_cast<mwSize>(place.dims[0]), static_cast<mwSize>(place.dims[1]),
                              static_cast<mwSize>(place.dims[2])};
      plhs[0] = mxCreateUninitNumericArray(3, dims, mxUINT8_CLASS, mxREAL);
      labels_to_input(scores, place, spm, static_cast<uint8_t*>(mxGetData(plhs[0])));
      check_interrupt();
    } else {
      ClassVolume box = scores_to_box(std::move(scores), place);
      check_interrupt();
      const mwSize dims[4] = {static_cast<mwSize>(place.dims[0]), static_cast<mwSize>(place.dims[1]),
                              static_cast<mwSize>(place.dims[2]), static_cast<mwSize>(o.out_classes)};
      plhs[0] = mxCreateUninitNumericArray(4, dims, mxSINGLE_CLASS, mxREAL);
      box_probabilities_to_input(box, place, inv_t, spm, o.out_classes,
                                 static_cast<uint32_t*>(mxGetData(plhs[0])));
      check_interrupt();
    }
    return;
  }
  const int64_t working[3] = {scores.nz, scores.ny, scores.nx};
  const UpsampleGrid grid = upsample_grid(place, canonical_affine, voxel, o.spacing, working);
  log_info("upsample", "full canonical at %.3f mm  (Z,Y,X) (%lld,%lld,%lld)  bbox lo (%lld,%lld,%lld)",
           static_cast<double>(o.spacing), static_cast<long long>(grid.extents[0]),
           static_cast<long long>(grid.extents[1]), static_cast<long long>(grid.extents[2]),
           static_cast<long long>(grid.origin[0]), static_cast<long long>(grid.origin[1]),
           static_cast<long long>(grid.origin[2]));
  if (!o.tpm) {
    const mwSize dims[3] = {static_cast<mwSize>(grid.extents[2]), static_cast<mwSize>(grid.extents[1]),
                            static_cast<mwSize>(grid.extents[0])};
    plhs[0] = mxCreateUninitNumericArray(3, dims, mxUINT8_CLASS, mxREAL);
    upsampled_labels(scores, grid, spm, static_cast<uint8_t*>(mxGetData(plhs[0])));
    check_interrupt();
  } else {
    const mwSize dims[4] = {static_cast<mwSize>(grid.extents[2]), static_cast<mwSize>(grid.extents[1]),
                            static_cast<mwSize>(grid.extents[0]), static_cast<mwSize>(o.out_classes)};
    plhs[0] = mxCreateUninitNumericArray(4, dims, mxSINGLE_CLASS, mxREAL);
    upsampled_probabilities(scores, grid, inv_t, spm, o.out_classes,
                            static_cast<float*>(mxGetData(plhs[0])));
    check_interrupt();
  }
  if (nlhs >= 2) {
    plhs[1] = mxCreateDoubleMatrix(4, 4, mxREAL);
    double* m = mxGetPr(plhs[1]);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[r + 4 * c] = static_cast<double>(grid.affine.m[r][c]);
  }
}

}  // namespace zorp
