// One unit of a session's run: an operator applied to tensors, with the backend and execution
// that run it. Commands come from model operators directly, from geometry computers (which make
// operators of their own, held in `buffer`), or from backend passes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Tensor.hpp>

namespace MNN {

struct Op;
class Backend;
class Execution;

struct Command {
  int type = 0;                 // operator type code
  std::string name;             // operator name, for messages and callbacks
  const Op* op = nullptr;       // the operator (from the model, or built by the runtime)
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  // Storage of `op` when the runtime built it.
  std::shared_ptr<std::vector<uint8_t>> buffer;
  // An execution chosen by a backend pass; otherwise the session asks the backends.
  std::shared_ptr<Execution> execution;
  Backend* backend = nullptr;
  double flops = 0.0;           // floating-point operations of one run
};

}  // namespace MNN
