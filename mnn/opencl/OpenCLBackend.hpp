// The OpenCL buffer backend. Tensors live in device buffers allocated when the session acquires
// them (from a pool of released buffers, reused by size): executions bind buffers as kernel
// arguments while they are resized. Channel-packed tensors use the NC4HW4 layout with 4 lanes,
// [N][ceil(C/4)][spatial][4], pad lanes zero. Floating-point tensors are stored as halves unless
// the precision is high (1); their logical type stays float32, and host copies convert.
//
// Operators reach executions through creators registered per (operator type, memory kind).
// Image memory is not provided: a session without the buffer bit keeps its tensors in buffers
// too, but looks its creators up under IMAGE, and the allocation trace stays silent for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "mnn/core/Backend.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/opencl/OpenCLRuntime.hpp"

namespace MNN {
namespace OpenCL {

using NativeInsideDescribe = Tensor::InsideDescribe;

class OpenCLBackend : public Backend {
 public:
  class Creator {
   public:
    virtual ~Creator() = default;
    // An execution for the operator, or null to leave it to the backup CPU backend. An
    // execution whose valid flag is false is destroyed by the backend and counts as null.
    virtual Execution* createExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                       const Op* op, Backend* backend) const = 0;
  };
  // Registers a creator for (operator type, memory kind); false (with a message) when the key
  // has one already. The creator must live until the process ends.
  static bool addCreator(std::pair<int, GpuMemObject> key, const Creator* creator);
  // Removes the creator of a key (tests force operators onto the backup backend with it).
  static void removeCreator(std::pair<int, GpuMemObject> key);
  static const Creator* findCreator(std::pair<int, GpuMemObject> key);

  // Called at every tensor-memory acquisition, after the request size is known and before the
  // pool is asked: the tensor, its storage kind (Backend::StorageType), the request in bytes,
  // and whether the backend runs in buffer memory. One hook; null removes it.
  typedef void (*AcquireTrace)(const Tensor* tensor, int storageType, uint64_t bytes, bool bufferMode);
  static void setAcquireTrace(AcquireTrace trace);

  OpenCLBackend(std::shared_ptr<OpenCLRuntime> runtime, int precision, GpuMemObject memory, TuneLevel tune);
  ~OpenCLBackend() override;

  OpenCLRuntime* getOpenCLRuntime() const { return mRuntime.get(); }
  // 0 normal (half storage, float arithmetic), 1 high (float), 2 low (half); a requested half
  // precision becomes 1 on a device without half support.
  int getPrecision() const { return mPrecision; }
  TuneLevel getCLTuneLevel() const { return mTuneLevel; }
  GpuMemObject getMemObjectType() const { return mMemory; }

  // Bytes of one element of the tensor's device storage (2 for float tensors in half storage).
  int storageElementBytes(const Tensor* tensor) const;
  // Writes `count` float parameters into a new device buffer in the kernels' storage type
  // (halves below high precision); false when the buffer cannot be made or written, with the
  // OpenCL error printed under `what`.
  bool uploadParameters(const float* values, size_t count, cl::Buffer* buffer, const char* what) const;
  // Element count of the tensor's device storage (pad lanes included) and its bytes; false on
  // overflow.
  bool deviceStorageBytes(const Tensor* tensor, uint64_t* bytes) const;

  // Storage sharing, decided by executions when they are created or resized:
  // `alias` gets the storage of `base` at its acquisition when `base` holds storage here then
  // (both keep it until both are released); the execution checks with sameStorage.
  void shareStorage(const Tensor* alias, const Tensor* base);
  bool sameStorage(const Tensor* a, const Tensor* b) const;
  // `kept` keeps its storage at least until `holder` is released (a conversion's origin that a
  // reader of the converted tensor may read instead).
  void keepAlive(const Tensor* holder, const Tensor* kept);

  // The tensor-memory acquisition behind onAcquireBuffer.
  bool acquireTensorMemory(const Tensor* tensor, StorageType storageType);

  ErrorCode onOptimize(CommandList& list) override;
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const Op* op) override;
  ErrorCode onResizeEnd() override;
  bool onAcquireBuffer(const Tensor* tensor, StorageType storageType) override;
  bool onReleaseBuffer(const Tensor* tensor, StorageType storageType) override;
  bool onClearBuffer() override;
  void onExecuteEnd() const override;
  bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const override;
  int onSync(Tensor::MapType mtype, bool toCpu, const Tensor* dstTensor) override;
  size_t onGetMemory() const override;

 private:
  struct Storage;
  void releaseStorage(const std::shared_ptr<Storage>& storage);

  std::shared_ptr<OpenCLRuntime> mRuntime;
  const int mPrecision;
  const GpuMemObject mMemory;
  const TuneLevel mTuneLevel;
  // Released buffers by size, reused by later acquisitions of the same or a smaller size.
  std::multimap<uint64_t, std::shared_ptr<cl::Buffer>> mFree;
  std::map<const Tensor*, std::shared_ptr<Storage>> mHeld;
  std::map<const Tensor*, const Tensor*> mShareWith;
  uint64_t mAllocatedBytes = 0;
};

// The device buffer of a tensor of an OpenCL backend (an empty buffer when it has none).
cl::Buffer& openCLBuffer(const Tensor* tensor);
// Whether the tensor has device storage now.
bool hasDeviceMemory(const Tensor* tensor);

// Creators of executions constructed from (inputs, outputs, op, backend) that decline by
// clearing their valid flag.
template <class T>
class TypedCreator : public OpenCLBackend::Creator {
 public:
  Execution* createExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                             const Op* op, Backend* backend) const override {
    return new T(inputs, outputs, op, backend);
  }
};

// Registers one static creator of T under (type, BUFFER) and (type, IMAGE): the backend's own
// executions serve both memory kinds (image memory keeps its tensors in buffers here).
template <class T>
void addCreatorForBothMemories(int type) {
  static TypedCreator<T> creator;
  OpenCLBackend::addCreator(std::make_pair(type, BUFFER), &creator);
  OpenCLBackend::addCreator(std::make_pair(type, IMAGE), &creator);
}

}  // namespace OpenCL

// Registers the OpenCL runtime (MNN_FORWARD_OPENCL), its executions, and then the additions'
// entries (MNN/OpenCLRegistration.hpp). Runs inside the runtime's one-time registrations.
void registerOpenCLRuntime();

}  // namespace MNN
