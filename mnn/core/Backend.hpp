// Backends, executions and runtimes.
//
// A Runtime is created per session from the RuntimeCreator registered for its forward type; it
// creates the session's Backend. A backend holds tensor storage and creates one Execution per
// command through the creators registered for it (keyed as the backend chooses, e.g. by operator
// type, or by operator type and memory kind). During a resize the session calls, in command
// order: onAcquireBuffer for each output, the execution's onResize, onReleaseBuffer for each
// input after its last use; then onResizeEnd, after which storage addresses are fixed. A run
// calls onExecuteBegin, every execution's onExecute, onExecuteEnd.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

#include "mnn/core/NonCopyable.hpp"

namespace MNN {

struct Op;
class Backend;
struct Command;

class Execution : public NonCopyable {
 public:
  explicit Execution(Backend* backend) : mBackEnd(backend) {}
  virtual ~Execution() = default;

  // Shapes (and storage formats) of inputs and outputs are final; storage addresses are not
  // yet: read them in onExecute.
  virtual ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    (void)inputs;
    (void)outputs;
    return NO_ERROR;
  }
  virtual ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;
  // Makes a copy of this execution for another backend; the default declines.
  virtual bool onClone(Backend* backend, const Op* op, Execution** dst) {
    (void)backend;
    (void)op;
    (void)dst;
    return false;
  }

  bool valid() const { return mValid; }
  Backend* backend() const { return mBackEnd; }

 protected:
  bool mValid = true;

 private:
  Backend* mBackEnd;
};

// What a graph pass of a backend may look at: the commands in run order and which tensors the
// session keeps (its inputs and outputs), which a pass must not fuse away or overwrite.
struct CommandList {
  std::vector<std::shared_ptr<Command>> commands;
  std::vector<const Tensor*> protectedTensors;
  // Tensors made by geometry computers and passes, owned here for the lifetime of the resize.
  std::vector<std::unique_ptr<Tensor>> extraTensors;
  // (alias, base): the alias shares the base's storage (a format change that needs no copy, an
  // operator that works in place). The session keeps a base alive while any alias is in use.
  std::vector<std::pair<const Tensor*, const Tensor*>> aliases;
  bool isProtected(const Tensor* tensor) const;
};

class Backend : public NonCopyable {
 public:
  struct Info {
    MNNForwardType type = MNN_FORWARD_CPU;
    int numThread = 1;
    int gpuMode = 0;
    const BackendConfig* user = nullptr;
  };

  enum StorageType {
    STATIC = 0,            // lives until released explicitly, never shared
    DYNAMIC = 1,           // lives from acquire to release; storage is reused afterwards
    DYNAMIC_SEPERATE = 2,  // dynamic, not shared with any other tensor
    DYNAMIC_IN_EXECUTION = 3,
  };

  explicit Backend(MNNForwardType type) : mType(type) {}
  virtual ~Backend() = default;

  MNNForwardType type() const { return mType; }

  // An optional graph pass over the commands this backend will run (fusion, storage formats).
  virtual ErrorCode onOptimize(CommandList& list) {
    (void)list;
    return NO_ERROR;
  }

  // An execution for the operator, or null when this backend does not run it.
  virtual Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                              const Op* op) = 0;

  virtual void onResizeBegin() {}
  // Fixes storage for everything acquired since onResizeBegin.
  virtual ErrorCode onResizeEnd() = 0;
  // Ends a resize that failed between onResizeBegin and onResizeEnd: undoes what onResizeBegin
  // changed outside the backend (its storage is cleared with the session's state).
  virtual void onResizeAbort() {}

  virtual bool onAcquireBuffer(const Tensor* tensor, StorageType storageType) = 0;
  virtual bool onReleaseBuffer(const Tensor* tensor, StorageType storageType) = 0;
  // Releases every dynamic and static buffer.
  virtual bool onClearBuffer() = 0;

  virtual void onExecuteBegin() const {}
  virtual void onExecuteEnd() const {}

  // Copies content between a tensor of this backend and a host tensor or another backend's
  // tensor, converting storage format and element type; false when it cannot.
  virtual bool onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const = 0;

  // Waits for pending work on the tensor; 0 on success.
  virtual int onSync(Tensor::MapType mtype, bool toCpu, const Tensor* dstTensor) {
    (void)mtype;
    (void)toCpu;
    (void)dstTensor;
    return 0;
  }

  // Bytes of storage the backend holds for the current resize.
  virtual size_t onGetMemory() const { return 0; }

 private:
  const MNNForwardType mType;
};

class Runtime : public NonCopyable {
 public:
  // How operators reach the backends: through the geometry computers first, or as they are.
  enum CompilerType { Compiler_Geometry = 0, Compiler_Origin = 1, Compiler_Loop = 2 };

  virtual ~Runtime() = default;
  virtual Backend* onCreate(const BackendConfig* config = nullptr) const = 0;
  virtual CompilerType onGetCompilerType() const { return Compiler_Geometry; }
  virtual void onGabageCollect(int level) { (void)level; }

  // Tuning information for the cache file: what the runtime holds now, and the content read
  // from a file (false when the runtime rejects it).
  virtual std::pair<const void*, size_t> onGetCache() { return {nullptr, 0}; }
  virtual bool onSetCache(const void* buffer, size_t size) {
    (void)buffer;
    (void)size;
    return false;
  }
};

class RuntimeCreator {
 public:
  virtual ~RuntimeCreator() = default;
  // A runtime for the forward type, or null when the device is not usable.
  virtual Runtime* onCreate(const Backend::Info& info) const = 0;
};

// Registers the runtime creator of a forward type; false when one is registered already.
bool MNNInsertExtraRuntimeCreator(MNNForwardType type, const RuntimeCreator* creator, bool needCheck = false);
const RuntimeCreator* MNNGetExtraRuntimeCreator(MNNForwardType type);

}  // namespace MNN
