// Output assembly: creates the host's output arrays and fills them from the class scores. Every
// element of an output is written by the stage that fills it (the labels or probabilities inside
// the box, the fill outside), so the arrays are made without zeros first: zeroing a 4-D
// probability output of a large scan alone took seconds.
#include "mex/output.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "engine/make_engine.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"
#include "pipeline/volume.hpp"

namespace zorp {
namespace {

// The outputs are made outside the pipeline's idle blocks and the sessions' pool: where what they
// need (`bytes`) does not fit beside those, both go back to the system first. Where it still does
// not fit, the call ends with an error instead of the host being killed while it fills them.
void make_room_for_outputs(double bytes) {
  const uint64_t free_now = available_host_memory();
  if (free_now == 0 || bytes <= static_cast<double>(free_now)) return;
  release_engine_memory();
  release_idle_blocks();
  const double available = static_cast<double>(available_host_memory());
  if (bytes <= available) return;
  char text[300];
  std::snprintf(text, sizeof text,
                "not enough memory for this call's output: it needs about %.0f MB but only %.0f MB are "
                "available. Free memory in this session, or use a larger opts.spacing.",
                std::floor(bytes / 1048576.0), std::floor(available / 1048576.0));
  throw std::runtime_error(text);
}

double voxels_of(const int64_t extents[3]) {
  return static_cast<double>(extents[0]) * static_cast<double>(extents[1]) * static_cast<double>(extents[2]);
}

}  // namespace

void assemble_outputs(ClassVolume&& scores, const OutputPlacement& place, const Affine& canonical_affine,
                      const float voxel[3], const Options& o, int nlhs, mxArray* plhs[]) {
  const bool spm = o.spm == 1;
  const float inv_t = 1.0f / o.tpm_t;
  if (!o.upsample) {
    const double image = voxels_of(place.dims);
    if (!o.tpm) {
      // The labels' canonical grid and the output.
      make_room_for_outputs(2.0 * image);
      const mwSize dims[3] = {static_cast<mwSize>(place.dims[0]), static_cast<mwSize>(place.dims[1]),
                              static_cast<mwSize>(place.dims[2])};
      plhs[0] = mxCreateUninitNumericArray(3, dims, mxUINT8_CLASS, mxREAL);
      labels_to_input(scores, place, spm, static_cast<uint8_t*>(mxGetData(plhs[0])));
      check_interrupt();
    } else {
      ClassVolume box = scores_to_box(std::move(scores), place);
      check_interrupt();
      // The working scores have just gone among the idle blocks: one channel's canonical grid and
      // the output.
      make_room_for_outputs(4.0 * image * (1.0 + static_cast<double>(o.out_classes)));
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
  const double upsampled = voxels_of(grid.extents);
  make_room_for_outputs(upsampled * (o.tpm ? 4.0 * static_cast<double>(o.out_classes) : 1.0));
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
