// Registration of the CPU executions and the CPU backend's graph pass.
#pragma once

#include <vector>

#include "mnn/core/Backend.hpp"
#include "mnn/core/CPUBackend.hpp"

namespace MNN {

void registerCPUOps();

// Fuses normalisation chains, removes format conversions that need no copy and picks the
// storage format of every tensor (packed channels where the consumers take them).
ErrorCode optimizeCPUGraph(CPUBackend* backend, CommandList& list);

template <class T>
class CPUTypedCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                      Backend* backend) const override {
    return new T(inputs, outputs, op, backend);
  }
};

inline int cpuThreads(const Backend* backend) {
  return static_cast<const CPUBackend*>(backend)->threadNumber();
}

}  // namespace MNN
