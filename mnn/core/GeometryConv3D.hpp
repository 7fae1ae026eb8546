// Geometry computers for 3-D convolutions: a convolution becomes an im2col gather, a matrix
// product with the weights and a bias add; a transposed convolution becomes a matrix product
// with the transposed weights, the col2im gather-sum and a bias add.
#pragma once

#include "mnn/core/GeometryComputer.hpp"

namespace MNN {

class GeometryConv3D : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                 Context& context, std::vector<std::shared_ptr<Command>>& commands,
                 std::string* error) const override;
};

class GeometryConvTranspose3D : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                 Context& context, std::vector<std::shared_ptr<Command>>& commands,
                 std::string* error) const override;
};

}  // namespace MNN
