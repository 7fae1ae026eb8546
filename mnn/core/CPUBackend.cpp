#include "mnn/core/CPUBackend.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>

#include "mnn/core/AvailableMemory.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

constexpr int kMaxThreads = 64;

std::atomic<size_t> gMemoryLimit{0};

std::map<int, const CPUBackend::Creator*>& creators() {
  static std::map<int, const CPUBackend::Creator*> map;
  return map;
}

}  // namespace

// Memory the process can still be given (see AvailableMemory.hpp), or the machine's physical
// memory where that is not known: a plan larger than this would be killed or swapped to a
// standstill, not run.
size_t CPUBackend::availableMemory() {
  const uint64_t available = MNN::availableMemory();
  if (available != 0) return static_cast<size_t>(std::min<uint64_t>(available, SIZE_MAX));
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return SIZE_MAX;
  return static_cast<size_t>(pages) * static_cast<size_t>(size);
}

namespace {

// What a session may plan: the available memory and the pooled blocks that no session holds,
// which are reused or given back before fresh memory is asked for.
size_t usableMemory() {
  const size_t available = CPUBackend::availableMemory();
  const size_t pooled = HostMemoryPool::idleBytes();
  return available > SIZE_MAX - pooled ? SIZE_MAX : available + pooled;
}

class CPURuntime : public Runtime {
 public:
  explicit CPURuntime(const Backend::Info& info)
      : mThreads(std::min(std::max(info.numThread, 1), kMaxThreads)),
        mReference(info.user != nullptr && (info.user->flags & kCPUFlagReference) != 0) {}
  Backend* onCreate(const BackendConfig* config) const override {
    (void)config;
    return new CPUBackend(mThreads, mReference);
  }

 private:
  int mThreads;
  bool mReference;
};

class CPURuntimeCreator : public RuntimeCreator {
 public:
  Runtime* onCreate(const Backend::Info& info) const override { return new CPURuntime(info); }
};

}  // namespace

bool CPUBackend::addCreator(int type, const Creator* creator) {
  auto& map = creators();
  if (map.count(type) != 0) return false;
  map[type] = creator;
  return true;
}

void CPUBackend::setMemoryLimit(size_t bytes) { gMemoryLimit.store(bytes); }

CPUBackend::CPUBackend(int threads, bool reference)
    : Backend(MNN_FORWARD_CPU), mThreads(threads), mReference(reference), mTeam(threads) {}

CPUBackend::~CPUBackend() { onClearBuffer(); }

ErrorCode CPUBackend::onOptimize(CommandList& list) {
  // A tensor that alone exceeds what the session may hold can never be planned: refused here,
  // before any execution prepares work buffers sized by it.
  size_t ceiling = usableMemory();
  const size_t limit = gMemoryLimit.load();
  if (limit != 0) ceiling = std::min(ceiling, limit);
  for (const auto& cmd : list.commands) {
    for (const std::vector<Tensor*>* tensors : {&cmd->inputs, &cmd->outputs}) {
      for (const Tensor* t : *tensors) {
        int64_t bytes = 0;
        if (!TensorUtils::storageBytes(t, &bytes) || static_cast<uint64_t>(bytes) > ceiling) return OUT_OF_MEMORY;
      }
    }
  }
  if (mReference) return NO_ERROR;
  const ErrorCode code = optimizeCPUGraph(this, list);
  mAliases = list.aliases;
  return code;
}

Execution* CPUBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                const Op* op) {
  auto& map = creators();
  auto it = map.find(op->type());
  if (it == map.end()) return nullptr;
  Execution* exe = it->second->onCreate(inputs, outputs, op, this);
  if (exe != nullptr && !exe->valid()) {
    delete exe;
    return nullptr;
  }
  return exe;
}

void CPUBackend::onResizeBegin() {
  mSavedThreads = omp_get_max_threads();
  omp_set_num_threads(mThreads);
}

// The caller's OpenMP thread count comes back, as at the end of a resize that succeeds.
void CPUBackend::onResizeAbort() { omp_set_num_threads(mSavedThreads > 0 ? mSavedThreads : 1); }

bool CPUBackend::onAcquireBuffer(const Tensor* tensor, StorageType storageType) {
  Tensor* t = const_cast<Tensor*>(tensor);
  int64_t bytes = 0;
  if (!TensorUtils::storageBytes(t, &bytes)) return false;
  if (storageType == STATIC) {
    const size_t limit = gMemoryLimit.load();
    if (limit != 0 && mStaticBytes + static_cast<size_t>(bytes) > limit) return false;
    if (static_cast<size_t>(bytes) > usableMemory()) return false;
    // Zeroed on the team: a session's input is tens of megabytes at large patches, and one
    // thread faulting it in page by page costs more than the rest of the preparation.
    if (!TensorUtils::allocHost(t, false)) return false;
    uint8_t* data = t->host<uint8_t>();
    constexpr int64_t kChunk = int64_t(1) << 20;
    const int64_t chunks = (bytes + kChunk - 1) / kChunk;
    mTeam.ranges(chunks, 1, [&](int64_t first, int64_t end, int) {
      const int64_t from = first * kChunk, to = std::min<int64_t>(bytes, end * kChunk);
      std::memset(data + from, 0, static_cast<size_t>(to - from));
    });
    mStatic.push_back(t);
    mStaticBytes += static_cast<size_t>(bytes);
    return true;
  }
  if (mPlanned.count(tensor) != 0) return true;
  const int id = mPlanner.add(static_cast<size_t>(bytes), ++mClock, std::numeric_limits<int64_t>::max());
  mPlanned[tensor] = Planned{id, t, bytes};
  return true;
}

bool CPUBackend::onReleaseBuffer(const Tensor* tensor, StorageType storageType) {
  if (storageType == STATIC) {
    auto it = std::find(mStatic.begin(), mStatic.end(), tensor);
    if (it == mStatic.end()) return false;
    TensorUtils::freeHost(*it);
    mStatic.erase(it);
    return true;
  }
  auto it = mPlanned.find(tensor);
  if (it == mPlanned.end()) return false;
  mPlanner.setEnd(it->second.id, ++mClock);
  return true;
}

ErrorCode CPUBackend::onResizeEnd() {
  mPeakLive = mPlanner.peakLive();
  const size_t arena = mPlanner.plan();
  const size_t limit = gMemoryLimit.load();
  ErrorCode code = NO_ERROR;
  mPlannedBytes = arena + mScratchBytes + mStaticBytes;
  if (limit != 0 && arena + mScratchBytes + mStaticBytes > limit) code = OUT_OF_MEMORY;
  if (arena + mScratchBytes + mStaticBytes > usableMemory()) code = OUT_OF_MEMORY;
  // The arena's storage comes from the process-wide pool with undefined content: every
  // execution writes its outputs in full before anything reads them.
  if (code == NO_ERROR && arena > 0) {
    mArena = HostMemoryPool::acquire(arena, &mTeam);
    if (mArena.data == nullptr) {
      code = OUT_OF_MEMORY;
    } else {
      mArenaBytes = arena;
    }
  }
  if (code == NO_ERROR && mScratchBytes > 0) {
    mScratch = HostMemoryPool::acquire(mScratchBytes, &mTeam);
    if (mScratch.data == nullptr) code = OUT_OF_MEMORY;
  }
  if (code == NO_ERROR) {
    for (auto& entry : mPlanned) {
      TensorUtils::setHost(entry.second.tensor, mArena.data + mPlanner.offset(entry.second.id), entry.second.bytes);
    }
    for (auto& pair : mAliases) {
      const Tensor* base = pair.second;
      for (int guard = 0; guard < 1024; ++guard) {
        auto next = std::find_if(mAliases.begin(), mAliases.end(),
                                 [base](const std::pair<const Tensor*, const Tensor*>& p) { return p.first == base; });
        if (next == mAliases.end()) break;
        base = next->second;
      }
      TensorUtils::setHost(const_cast<Tensor*>(pair.first), base->buffer().host, base->describe()->hostBytes);
    }
  }
  omp_set_num_threads(mSavedThreads > 0 ? mSavedThreads : 1);
  return code;
}

bool CPUBackend::onClearBuffer() {
  for (auto& entry : mPlanned) TensorUtils::setHost(entry.second.tensor, nullptr, 0);
  for (auto& pair : mAliases) TensorUtils::setHost(const_cast<Tensor*>(pair.first), nullptr, 0);
  for (Tensor* t : mStatic) TensorUtils::freeHost(t);
  mStatic.clear();
  mStaticBytes = 0;
  mPlanned.clear();
  mAliases.clear();
  mPlanner.clear();
  mClock = 0;
  HostMemoryPool::release(mArena);
  mArena = HostBlock{};
  mArenaBytes = 0;
  mPeakLive = 0;
  HostMemoryPool::release(mScratch);
  mScratch = HostBlock{};
  mScratchBytes = 0;
  return true;
}

void CPUBackend::onExecuteBegin() const {
  mSavedThreads = omp_get_max_threads();
  omp_set_num_threads(mThreads);
}

void CPUBackend::onExecuteEnd() const { omp_set_num_threads(mSavedThreads > 0 ? mSavedThreads : 1); }

bool CPUBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
  return TensorUtils::convertCopy(srcTensor, const_cast<Tensor*>(dstTensor), &mTeam);
}

size_t CPUBackend::onGetMemory() const { return mArenaBytes + mStaticBytes + mScratchBytes; }

void CPUBackend::requestScratch(size_t bytes) { mScratchBytes = std::max(mScratchBytes, bytes); }

void registerCPURuntime() {
  static CPURuntimeCreator creator;
  MNNInsertExtraRuntimeCreator(MNN_FORWARD_CPU, &creator);
  registerCPUOps();
}

}  // namespace MNN
