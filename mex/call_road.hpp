#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mex/mex_api.hpp"
#include "pipeline/affine.hpp"
#include "pipeline/options.hpp"

namespace zorp {

// The segmentation of one call, after the gateway has read the arguments: model resolution,
// memory probe, the image stages, sliding-window inference and the outputs.
void call_road(const mxArray* image, const int64_t dims[3], const Affine& affine,
               std::vector<std::string>& models, Options& options, int nlhs, mxArray* plhs[]);

}  // namespace zorp
