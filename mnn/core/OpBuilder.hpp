// Operators that the runtime makes for itself (geometry computers, backend passes), built as
// model operators so that every backend reads them the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mnn/core/Command.hpp"
#include "mnn/core/ConvolutionCommon.hpp"

namespace MNN {

// A command for an operator of the given type without parameters.
std::shared_ptr<Command> makeCommand(int type, const std::string& name, std::vector<Tensor*> inputs,
                                     std::vector<Tensor*> outputs);

// A command whose operator carries resolved 3-D convolution settings (explicit pads, no
// weights): the im2col gather and its inverse read these.
std::shared_ptr<Command> makeConvCommand(int type, const std::string& name, const Conv3DParams& params,
                                         std::vector<Tensor*> inputs, std::vector<Tensor*> outputs);

// A command for a leaky ReLU with the given slope.
std::shared_ptr<Command> makeReluCommand(const std::string& name, float slope, std::vector<Tensor*> inputs,
                                         std::vector<Tensor*> outputs);

}  // namespace MNN
