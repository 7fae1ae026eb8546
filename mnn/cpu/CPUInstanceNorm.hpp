// Instance normalisation over the spatial extent of each channel, with the per-channel affine
// and an optional leaky ReLU fused: two passes over the tensor (statistics, then apply), plain
// or packed channel storage, in place when the graph allows.
#pragma once

#include <vector>

#include "mnn/core/Backend.hpp"

namespace MNN {

struct InstanceNormSettings {
  float epsilon = 1e-5f;
  std::vector<float> gamma;  // per channel; empty: 1
  std::vector<float> beta;   // per channel; empty: 0
  bool relu = false;
  float slope = 0.0f;
};

// What the command does. Full: statistics and apply, input {x}, output {y}. Statistics: the
// coefficients only, input {x}, output {coefficients} (a convolution applies them as it reads
// x). Apply: y from x and coefficients made elsewhere, inputs {x, coefficients}. Coefficients
// are [N][2][C] (per batch item, C scales then C shifts); the last two need channels-last x.
enum class InstanceNormMode { Full, Statistics, Apply };

Execution* createInstanceNorm(Backend* backend, const InstanceNormSettings& settings,
                              InstanceNormMode mode = InstanceNormMode::Full);

}  // namespace MNN
