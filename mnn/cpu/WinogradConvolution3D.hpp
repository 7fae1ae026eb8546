// 3x3x3 stride-1 convolution by the Winograd F(4,3) transform along each axis: a 6x6x6 input
// patch gives a 4x4x4 output tile with 216 multiplications per input and output channel pair
// instead of 1728, rounding errors a few times those of a direct convolution in single
// precision. The filter transform is made once per resize; per block of tiles, the input
// transform, 216 matrix products (one per position, over the channels) and the output
// transform run on one thread in the CPU kernels.
#pragma once

#include "mnn/core/Backend.hpp"
#include "mnn/core/ConvolutionCommon.hpp"

namespace MNN {

struct ConvFusion;

// Whether the transform applies: kernel 3x3x3, stride and dilation 1.
bool winogradApplies(const Conv3DParams& params);

// The execution (channels-last input and output), or null when the transform does not apply.
Execution* createWinogradConvolution3D(const Conv3DParams& params, const ConvFusion& fusion, Backend* backend);

}  // namespace MNN
