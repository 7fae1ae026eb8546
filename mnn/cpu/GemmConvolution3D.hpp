// 3-D convolution and transposed convolution as implicit matrix products on channels-last
// storage: for a line of outputs along x, the input channels of every tap are gathered into
// one row per output (through the input's fused affine, zeros outside) and multiplied by the
// packed weights, bias included. A transposed convolution is split by output parity: along an
// axis of stride s, the outputs o = s m + p of one phase p are an ordinary stride-1 convolution
// of the input by the taps k with (p + pad - k) divisible by s, so no product is spent on
// the zeros a scattering formulation would insert.
#pragma once

#include "mnn/core/Backend.hpp"
#include "mnn/core/ConvolutionCommon.hpp"

namespace MNN {

struct ConvFusion;

Execution* createGemmConvolution3D(const Conv3DParams& params, const ConvFusion& fusion, Backend* backend);

}  // namespace MNN
