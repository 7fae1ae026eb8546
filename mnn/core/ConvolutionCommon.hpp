// Parameters of 3-D convolutions and transposed convolutions, read once from the operator and
// checked, so that shape inference, geometry computers and executions agree on them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace MNN {

struct Op;

struct Conv3DParams {
  bool transposed = false;
  int kernel[3] = {1, 1, 1};  // depth, height, width
  int stride[3] = {1, 1, 1};
  int dilate[3] = {1, 1, 1};
  int padBegin[3] = {0, 0, 0};
  int padEnd[3] = {0, 0, 0};
  int outPad[3] = {0, 0, 0};
  int inputChannels = 0;
  int outputChannels = 0;
  bool relu = false;
  bool relu6 = false;
  // Weights: convolution [Cout][Cin][kd][kh][kw]; transposed [Cin][Cout][kd][kh][kw].
  const float* weight = nullptr;
  size_t weightCount = 0;
  // Cout values, or null for no bias.
  const float* bias = nullptr;

  long long kernelVolume() const {
    return static_cast<long long>(kernel[0]) * kernel[1] * kernel[2];
  }
};

// Checks what can be checked without shapes: the parameter record, list lengths, value ranges,
// group, external weights, and weight and bias lengths against the declared channel counts.
bool checkConv3DStatic(const Op* op, bool transposed, std::string* error);

// Resolves the parameters for an input of shape [N, C, D, H, W]: channel counts, pads (SAME and
// VALID included) and the output shape; false with a message on any inconsistency.
bool resolveConv3D(const Op* op, bool transposed, const std::vector<int>& inputShape,
                   Conv3DParams* params, std::vector<int>* outputShape, std::string* error);

}  // namespace MNN
