// 3-D convolution and transposed convolution through oneDNN, on plain or packed channel
// storage, bias and activation fused.
#pragma once

#include <vector>

#include "mnn/core/Backend.hpp"
#include "mnn/core/ConvolutionCommon.hpp"

namespace MNN {

// Whether oneDNN takes these parameters (the graph pass asks before it picks packed storage).
bool oneDNNSupportsConvolution3D(const Conv3DParams& params);

// The execution, or null when oneDNN does not take the operator.
Execution* createOneDNNConvolution3D(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                     const Op* op, Backend* backend, bool transposed);

}  // namespace MNN
