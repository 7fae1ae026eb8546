// Registration of the CPU executions and the CPU backend's graph pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "mnn/core/Backend.hpp"
#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/Command.hpp"

namespace MNN {

void registerCPUOps();

// Fuses normalisation chains, removes format conversions that need no copy and picks the
// storage format of every tensor (packed channels where the consumers take them).
ErrorCode optimizeCPUGraph(CPUBackend* backend, CommandList& list);

struct InstanceNormSettings;
// Part of the graph pass, once storage formats are chosen: lets the backend's own convolutions
// gather normalisation statistics, apply normalisations as they read and read concatenations
// in place; gives every InstanceNorm command (in `norms`) its execution.
void fuseIntoConvolutions(CPUBackend* backend, CommandList& list,
                          const std::map<const Command*, InstanceNormSettings>& norms);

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

inline ThreadTeam& cpuTeam(const Backend* backend) { return static_cast<const CPUBackend*>(backend)->team(); }

}  // namespace MNN
