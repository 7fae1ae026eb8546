// The CPU backend: executions for every supported operator, a memory plan over one arena, and
// (unless the reference flag is set) the graph pass that keeps activations in the channels-last
// layout of the convolution library and fuses normalisation chains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "mnn/core/Backend.hpp"
#include "mnn/core/HostMemoryPool.hpp"
#include "mnn/core/MemoryPlanner.hpp"
#include "mnn/core/ThreadTeam.hpp"

namespace MNN {

// BackendConfig::flags bit of CPU sessions: run the plain reference executions (every tensor
// channel-first, loops instead of the convolution library, no fusion). For testing.
constexpr size_t kCPUFlagReference = 1;

class CPUBackend : public Backend {
 public:
  class Creator {
   public:
    virtual ~Creator() = default;
    virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const Op* op, Backend* backend) const = 0;
  };
  // Registers the creator of an operator type; false when the type has one already.
  static bool addCreator(int type, const Creator* creator);

  CPUBackend(int threads, bool reference);
  ~CPUBackend() override;

  ErrorCode onOptimize(CommandList& list) override;
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const Op* op) override;
  void onResizeBegin() override;
  ErrorCode onResizeEnd() override;
  void onResizeAbort() override;
  bool onAcquireBuffer(const Tensor* tensor, StorageType storageType) override;
  bool onReleaseBuffer(const Tensor* tensor, StorageType storageType) override;
  bool onClearBuffer() override;
  void onExecuteBegin() const override;
  void onExecuteEnd() const override;
  bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const override;
  size_t onGetMemory() const override;

  int threadNumber() const { return mThreads; }
  // The threads that run the executions' parallel loops: exactly threadNumber() of them.
  ThreadTeam& team() const { return mTeam; }
  bool reference() const { return mReference; }

  // Executions run one at a time and share one scratch area of the largest size requested
  // during the resize; valid during onExecute.
  void requestScratch(size_t bytes);
  uint8_t* scratch() const { return mScratch.data; }

  // Bytes of the arena and the largest sum of buffers alive at one moment (its lower bound).
  size_t arenaBytes() const { return mArenaBytes; }
  size_t peakLiveBytes() const { return mPeakLive; }

  // A cap on a session's planned memory (0: none), for fuzzing under memory limits.
  static void setMemoryLimit(size_t bytes);
  // What the machine can still give, in bytes: the bound every plan is compared with.
  static size_t availableMemory();
  // Bytes the last resize planned (arena, scratch and static tensors), also when they could
  // not be allocated.
  size_t plannedBytes() const { return mPlannedBytes; }

 private:
  struct Planned {
    int id;
    Tensor* tensor;
    int64_t bytes;
  };
  const int mThreads;
  const bool mReference;
  int64_t mClock = 0;
  MemoryPlanner mPlanner;
  std::map<const Tensor*, Planned> mPlanned;
  std::vector<std::pair<const Tensor*, const Tensor*>> mAliases;
  std::vector<Tensor*> mStatic;
  size_t mStaticBytes = 0;
  HostBlock mArena;
  size_t mArenaBytes = 0;
  size_t mPlannedBytes = 0;
  size_t mPeakLive = 0;
  size_t mScratchBytes = 0;
  HostBlock mScratch;
  mutable int mSavedThreads = 0;
  mutable ThreadTeam mTeam;
};

// Registers the CPU runtime (MNN_FORWARD_CPU) and the CPU executions.
void registerCPURuntime();

}  // namespace MNN
