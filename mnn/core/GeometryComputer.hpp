// Geometry computers rewrite an operator into a chain of simpler commands before the commands
// reach a backend. They are registered once per process, keyed by operator type and compile
// kind; an operator type without a computer passes through unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <MNN/Tensor.hpp>

#include "mnn/core/Backend.hpp"
#include "mnn/core/Command.hpp"

namespace MNN {

struct Op;

class GeometryComputer {
 public:
  // Owns the tensors that computers make (intermediate results and constants).
  class Context {
   public:
    // A new intermediate tensor of the given logical shape (float32, channel-first).
    Tensor* makeTensor(const std::vector<int>& shape);
    // A constant float32 tensor with the given content.
    Tensor* makeConstant(const std::vector<int>& shape, const float* data, size_t count);
    std::vector<std::unique_ptr<Tensor>>& tensors() { return mTensors; }

   private:
    std::vector<std::unique_ptr<Tensor>> mTensors;
  };

  virtual ~GeometryComputer() = default;

  // Appends the commands that compute `outputs` from `inputs` to `commands`; false with a
  // message in `error` when the operator cannot be decomposed.
  virtual bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs, Context& context,
                         std::vector<std::shared_ptr<Command>>& commands, std::string* error) const = 0;

  // The computer registered for the operator type and compile kind, or null.
  static const GeometryComputer* search(int type, Runtime::CompilerType compType);

  // Registers `comp` for every type in `types` (a later registration of a type replaces an
  // earlier one).
  static void registerGeometryComputer(std::shared_ptr<GeometryComputer> comp, std::vector<int> types,
                                       Runtime::CompilerType compType = Runtime::Compiler_Geometry);

  // Runs the one-time registrations of geometry computers (called inside the runtime's
  // one-time initialisation).
  static void init();
};

}  // namespace MNN
