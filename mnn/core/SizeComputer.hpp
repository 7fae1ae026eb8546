// Shape inference per operator type. Each computer also checks the operator's parameters: the
// static check runs when the model is loaded, the shape check at every resize, so that a
// malformed model ends in a message rather than an out-of-bounds read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <MNN/Tensor.hpp>

namespace MNN {

struct Op;

class SizeComputer {
 public:
  virtual ~SizeComputer() = default;

  // Parameter checks that need no shapes; false with a message.
  virtual bool onCheckStatic(const Op* op, size_t inputCount, size_t outputCount, std::string* error) const = 0;
  // Sets the shape and element type of every output from the inputs; false with a message.
  virtual bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs, std::string* error) const = 0;
  // Floating-point operations of one run (after onComputeSize).
  virtual double onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs) const;

  // The computer of an operator type that a model file may contain, or null.
  static const SizeComputer* search(int type);
  static void init();
};

}  // namespace MNN
