/*
 * Implements the OpenCL buffer backend: a process-wide registry of execution creators, a
 * per-backend pool of device buffers handed to tensors at acquisition and returned at release,
 * copies between host and device through host staging tensors in the device layout, and the
 * runtime creator that turns a session's device selection, precision and GPU mode into backends.
 * Tensors map to shared Storage records, so aliases and kept-alive tensors share one buffer and
 * return it to the pool only when the last holder goes. Registration runs the built-in executions
 * first, then the additions' entries.
 */
#include "mnn/opencl/OpenCLBackend.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <MNN/MNNDefine.h>
#include <MNN/OpenCLRegistration.hpp>

#include "mnn/core/Command.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/Registration.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/opencl/OpenCLExecutions.hpp"
#include "mnn_model_generated.h"

namespace MNN {
namespace OpenCL {

// One device buffer and its bookkeeping; holders counts the tensors mapped to it in mHeld plus
// each keepAlive reference, and kept lists storages that stay held until this one is released.
struct OpenCLBackend::Storage {
  std::shared_ptr<cl::Buffer> buffer;
  // Can exceed the tensor's request when a pooled buffer was reused, and is the pool key when the
  // buffer is released.
  uint64_t bytes = 0;  // size of the buffer
  int holders = 0;
  std::vector<std::shared_ptr<Storage>> kept;
};

namespace {

// A function-local static, so registrations from other static initializers find it constructed;
// keyed by (operator type, memory kind).
std::map<std::pair<int, GpuMemObject>, const OpenCLBackend::Creator*>& creators() {
  static std::map<std::pair<int, GpuMemObject>, const OpenCLBackend::Creator*> map;
  return map;
}

// Atomic, so the hook can be replaced while another thread acquires memory without a data race.
std::atomic<OpenCLBackend::AcquireTrace> gTrace{nullptr};

bool isConstant(const Tensor* t) { return t->describe()->usage == Tensor::InsideDescribe::CONSTANT; }

bool isFloat(const Tensor* t) { return t->getType() == halide_type_of<float>(); }

// A host tensor laid out as the device storage of `device` (format and element type).
std::unique_ptr<Tensor> stagingFor(const Tensor* device, bool half) {
  // Starts at rank 0 and takes the device tensor's shape; a float device tensor in half storage
  // gets a float16 staging type, so the raw bytes of the buffer copy straight in. Returns null
  // when host storage cannot be allocated.
  auto staging = std::make_unique<Tensor>(0, Tensor::CAFFE);
  staging->setType(half && isFloat(device) ? halide_type_t(halide_type_float, 16) : device->getType());
  TensorUtils::setShape(staging.get(), device->shape());
  staging->describe()->dimensionFormat = device->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4
                                             ? MNN_DATA_FORMAT_NC4HW4
                                             : MNN_DATA_FORMAT_NCHW;
  staging->describe()->pack = 4;
  if (!TensorUtils::allocHost(staging.get())) return nullptr;
  return staging;
}

}  // namespace

// The first creator of a key stays; a second registration only prints and returns false.
bool OpenCLBackend::addCreator(std::pair<int, GpuMemObject> key, const Creator* creator) {
  auto& map = creators();
  if (map.count(key) != 0) {
    MNN_PRINT("MNN: an OpenCL creator for operator type %d, memory kind %d is registered already\n", key.first,
              static_cast<int>(key.second));
    return false;
  }
  map[key] = creator;
  return true;
}

void OpenCLBackend::removeCreator(std::pair<int, GpuMemObject> key) { creators().erase(key); }

const OpenCLBackend::Creator* OpenCLBackend::findCreator(std::pair<int, GpuMemObject> key) {
  auto& map = creators();
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

void OpenCLBackend::setAcquireTrace(AcquireTrace trace) { gTrace.store(trace); }

OpenCLBackend::OpenCLBackend(std::shared_ptr<OpenCLRuntime> runtime, int precision, GpuMemObject memory,
                             TuneLevel tune)
    : Backend(MNN_FORWARD_OPENCL), mRuntime(std::move(runtime)), mPrecision(precision), mMemory(memory),
      mTuneLevel(tune) {}

// The queue is finished first so that no queued command still uses a buffer dropped here.
OpenCLBackend::~OpenCLBackend() {
  // The tensors may be gone already: only the buffers are released here.
  mRuntime->commandQueue().finish();
  mHeld.clear();
  mFree.clear();
}

// Precision 0 and 2 store halves, 1 floats: 3 values at precision 0 give a 6-byte buffer. The
// write blocks, so the local byte vector can go when the call returns. A failed buffer creation
// returns false at once.
bool OpenCLBackend::uploadParameters(const float* values, size_t count, cl::Buffer* buffer, const char* what) const {
  const bool half = mPrecision != 1;
  std::vector<uint8_t> bytes(count * (half ? 2 : 4));
  for (size_t i = 0; i < count; ++i) {
    if (half) {
      const uint16_t h = TensorUtils::floatToHalf(values[i]);
      std::memcpy(bytes.data() + 2 * i, &h, 2);
    } else {
      std::memcpy(bytes.data() + 4 * i, &values[i], 4);
    }
  }
  cl_int err = CL_SUCCESS;
  *buffer = cl::Buffer(mRuntime->context(), CL_MEM_READ_WRITE, bytes.size(), nullptr, &err);
  if (err != CL_SUCCESS) return false;
  err = mRuntime->commandQueue().enqueueWriteBuffer(*buffer, CL_TRUE, 0, bytes.size(), bytes.data());
  MNN_CHECK_CL_SUCCESS(err, what);
  return err == CL_SUCCESS;
}

// Float tensors: 4 bytes at high precision, else 2; other types take bytes times lanes, with 1
// when that product is not positive.
int OpenCLBackend::storageElementBytes(const Tensor* tensor) const {
  if (isFloat(tensor)) return mPrecision == 1 ? 4 : 2;
  const int bytes = tensor->getType().bytes() * static_cast<int>(tensor->getType().lanes);
  return bytes > 0 ? bytes : 1;
}

// Guards the multiplication: with size at least 1, count 10 at 2 bytes gives 20, while a count
// above INT64_MAX / size fails.
bool OpenCLBackend::deviceStorageBytes(const Tensor* tensor, uint64_t* bytes) const {
  int64_t count = 0;
  if (!TensorUtils::storageElements(tensor, &count)) return false;
  const int64_t size = storageElementBytes(tensor);
  if (count > INT64_MAX / size) return false;
  *bytes = static_cast<uint64_t>(count * size);
  return true;
}

// Only records the request; a later call for the same alias replaces it, and it takes effect at
// the alias's acquisition.
void OpenCLBackend::shareStorage(const Tensor* alias, const Tensor* base) { mShareWith[alias] = base; }

// True only when both tensors hold the very same Storage record.
bool OpenCLBackend::sameStorage(const Tensor* a, const Tensor* b) const {
  auto x = mHeld.find(a);
  auto y = mHeld.find(b);
  return x != mHeld.end() && y != mHeld.end() && x->second == y->second;
}

// Does nothing when either tensor holds no storage or both share one; the extra holder keeps
// kept's buffer out of the pool when kept's own tensor is released first.
void OpenCLBackend::keepAlive(const Tensor* holder, const Tensor* kept) {
  auto h = mHeld.find(holder);
  auto k = mHeld.find(kept);
  if (h == mHeld.end() || k == mHeld.end() || h->second == k->second) return;
  k->second->holders += 1;
  h->second->kept.push_back(k->second);
}

// Recursive: when holders reaches 0 the buffer goes to the pool, then each kept storage loses one
// holder. If A keeps B, releasing B takes its holders from 2 to 1; releasing A pools A's buffer
// and then B's.
void OpenCLBackend::releaseStorage(const std::shared_ptr<Storage>& storage) {
  if (--storage->holders > 0) return;
  mFree.emplace(storage->bytes, storage->buffer);
  std::vector<std::shared_ptr<Storage>> kept;
  kept.swap(storage->kept);
  for (auto& k : kept) releaseStorage(k);
}

bool OpenCLBackend::acquireTensorMemory(const Tensor* tensor, StorageType storageType) {
  Tensor* t = const_cast<Tensor*>(tensor);
  uint64_t bytes = 0;
  if (!deviceStorageBytes(tensor, &bytes)) {
    MNN_ERROR("MNN: OpenCL: tensor '%s' is too large to address\n", tensor->describe()->name.c_str());
    return false;
  }
  // The trace fires on every call, even for a tensor that already holds storage.
  if (AcquireTrace trace = gTrace.load()) trace(tensor, static_cast<int>(storageType), bytes, mMemory == BUFFER);
  // A repeated acquisition adds no holder, so a single release frees the tensor.
  if (mHeld.count(tensor) != 0) return true;

  auto share = mShareWith.find(tensor);
  if (share != mShareWith.end()) {
    auto base = mHeld.find(share->second);
    // The alias takes the base's buffer only when it is large enough; otherwise it falls through
    // to storage of its own.
    if (base != mHeld.end() && base->second->bytes >= bytes) {
      base->second->holders += 1;
      mHeld[tensor] = base->second;
      t->buffer().device = reinterpret_cast<uint64_t>(base->second->buffer.get());
      return true;
    }
  }
  // Checked against the request, before the 16-byte minimum below.
  if (bytes > mRuntime->maxAllocSize()) {
    MNN_ERROR("MNN: OpenCL: tensor '%s' needs %llu bytes, more than the device allows in one buffer (%llu)\n",
              tensor->describe()->name.c_str(), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(mRuntime->maxAllocSize()));
    return false;
  }
  // A 0-byte request gets a 16-byte buffer, so every acquired tensor has a real buffer.
  const uint64_t size = std::max<uint64_t>(bytes, 16);
  auto storage = std::make_shared<Storage>();
  // A released buffer of this size, or one at most twice as large.
  auto reuse = mFree.lower_bound(size);
  // lower_bound gives the smallest pooled size at least the request: for 100 bytes a 150-byte
  // buffer is reused and keeps its old content, a 250-byte one is not, and a new buffer is made.
  if (reuse != mFree.end() && reuse->first <= 2 * size) {
    storage->buffer = reuse->second;
    storage->bytes = reuse->first;
    mFree.erase(reuse);
  } else {
    cl_int err = CL_SUCCESS;
    auto buffer = std::make_shared<cl::Buffer>(mRuntime->context(), CL_MEM_READ_WRITE, static_cast<size_t>(size),
                                               nullptr, &err);
    if (err == CL_SUCCESS) {
      // Zeroed once, so that storage read before it is written (pad lanes) is defined; this also
      // makes the device commit the memory now rather than at the first launch.
      const cl_uchar zero = 0;
      err = mRuntime->commandQueue().enqueueFillBuffer(*buffer, zero, 0, static_cast<size_t>(size));
      if (err == CL_SUCCESS) err = mRuntime->commandQueue().finish();
    }
    if (err != CL_SUCCESS) {
      MNN_ERROR("MNN: OpenCL: cannot allocate %llu bytes for tensor '%s' (error %d)\n",
                static_cast<unsigned long long>(size), tensor->describe()->name.c_str(), err);
      return false;
    }
    storage->buffer = buffer;
    storage->bytes = size;
    // Counts only fresh allocations; releases do not lower it, and onClearBuffer resets it.
    mAllocatedBytes += size;
  }
  storage->holders = 1;
  mHeld[tensor] = storage;
  // The device field holds the address of the cl::Buffer object, which openCLBuffer reads back;
  // the storage keeps that object alive while any holder remains.
  t->buffer().device = reinterpret_cast<uint64_t>(storage->buffer.get());
  return true;
}

bool OpenCLBackend::onAcquireBuffer(const Tensor* tensor, StorageType storageType) {
  return acquireTensorMemory(tensor, storageType);
}

// False for a tensor that holds no storage here; the tensor's device field is left as it is.
bool OpenCLBackend::onReleaseBuffer(const Tensor* tensor, StorageType storageType) {
  (void)storageType;
  auto it = mHeld.find(tensor);
  if (it == mHeld.end()) return false;
  std::shared_ptr<Storage> storage = it->second;
  mHeld.erase(it);
  releaseStorage(storage);
  return true;
}

// Waits for the queue, then clears the device field of each held tensor before dropping every
// mapping, sharing request and pooled buffer.
bool OpenCLBackend::onClearBuffer() {
  mRuntime->commandQueue().finish();
  for (auto& entry : mHeld) const_cast<Tensor*>(entry.first)->buffer().device = 0;
  mHeld.clear();
  mShareWith.clear();
  mFree.clear();
  mAllocatedBytes = 0;
  return true;
}

ErrorCode OpenCLBackend::onResizeEnd() { return NO_ERROR; }

// Flush submits the queued work without waiting; onSync is what waits.
void OpenCLBackend::onExecuteEnd() const { mRuntime->commandQueue().flush(); }

size_t OpenCLBackend::onGetMemory() const { return static_cast<size_t>(mAllocatedBytes); }

// Ignores its arguments and waits for the whole queue: 0 on success, -1 otherwise.
int OpenCLBackend::onSync(Tensor::MapType mtype, bool toCpu, const Tensor* dstTensor) {
  (void)mtype;
  (void)toCpu;
  (void)dstTensor;
  return mRuntime->commandQueue().finish() == CL_SUCCESS ? 0 : -1;
}

// Device to host reads the raw storage into a staging tensor, then converts into the destination;
// host to device converts into staging, then writes. A device-to-device copy passes through both.
// A 0-byte storage skips the transfer.
bool OpenCLBackend::onCopyBuffer(const Tensor* srcTensor, const Tensor* dstTensor) const {
  const bool srcDevice = srcTensor->describe()->backend == this;
  const bool dstDevice = dstTensor->describe()->backend == this;
  cl::CommandQueue& queue = mRuntime->commandQueue();
  const bool half = mPrecision != 1;
  std::unique_ptr<Tensor> fromDevice;
  if (srcDevice) {
    if (!hasDeviceMemory(srcTensor)) return false;
    fromDevice = stagingFor(srcTensor, half);
    uint64_t bytes = 0;
    if (!fromDevice || !deviceStorageBytes(srcTensor, &bytes)) return false;
    if (bytes != 0 && queue.enqueueReadBuffer(openCLBuffer(srcTensor), CL_TRUE, 0, static_cast<size_t>(bytes),
                                              fromDevice->host<void>()) != CL_SUCCESS) {
      return false;
    }
  }
  const Tensor* source = srcDevice ? fromDevice.get() : srcTensor;
  if (!dstDevice) return TensorUtils::convertCopy(source, const_cast<Tensor*>(dstTensor));
  if (!hasDeviceMemory(dstTensor)) return false;
  std::unique_ptr<Tensor> toDevice = stagingFor(dstTensor, half);
  uint64_t bytes = 0;
  if (!toDevice || !deviceStorageBytes(dstTensor, &bytes)) return false;
  if (!TensorUtils::convertCopy(source, toDevice.get())) return false;
  return bytes == 0 || queue.enqueueWriteBuffer(openCLBuffer(dstTensor), CL_TRUE, 0, static_cast<size_t>(bytes),
                                                toDevice->host<void>()) == CL_SUCCESS;
}

// Runs before resize, so each execution sees final formats; rank-0 and rank-1 outputs always get
// NCHW, and constants keep theirs.
ErrorCode OpenCLBackend::onOptimize(CommandList& list) {
  // Storage formats: a ConvertTensor's output takes the format it converts to; every other
  // output takes its first input's (the converters place a ConvertTensor wherever an operator
  // needs another format). Packed tensors have 4 lanes. Commands that end up on the backup
  // backend produce plain tensors instead (the session sees to that).
  for (auto& cmd : list.commands) {
    // Shape outputs keep the format they have.
    if (cmd->type == OpType_Shape) continue;
    MNN_DATA_FORMAT format = MNN_DATA_FORMAT_NCHW;
    if (cmd->type == OpType_ConvertTensor && cmd->op != nullptr && cmd->op->main_as_TensorConvertInfo() != nullptr) {
      if (cmd->op->main_as_TensorConvertInfo()->dest() == MNN_DATA_FORMAT_NC4HW4) format = MNN_DATA_FORMAT_NC4HW4;
    } else if (!cmd->inputs.empty() && cmd->inputs[0] != nullptr) {
      format = cmd->inputs[0]->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4 ? MNN_DATA_FORMAT_NC4HW4
                                                                                     : MNN_DATA_FORMAT_NCHW;
    }
    for (Tensor* out : cmd->outputs) {
      if (isConstant(out)) continue;
      out->describe()->dimensionFormat = out->dimensions() >= 2 ? format : MNN_DATA_FORMAT_NCHW;
      out->describe()->pack = 4;
    }
  }
  return NO_ERROR;
}

// Looks the creator up under the backend's memory kind; a missing creator or an invalid execution
// gives null.
Execution* OpenCLBackend::onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                   const Op* op) {
  const Creator* creator = findCreator(std::make_pair(op->type(), mMemory == BUFFER ? BUFFER : IMAGE));
  if (creator == nullptr) return nullptr;
  Execution* exe = creator->createExecution(inputs, outputs, op, this);
  if (exe != nullptr && !exe->valid()) {
    delete exe;
    return nullptr;
  }
  return exe;
}

// These run before the additions' entries, so an entry's addCreator for a key taken here is
// rejected unless that key is removed first.
void registerOpenCLExecutions() {
  registerConvertBufExecution();
  registerScaleBufExecution();
  registerReluBufExecution();
  registerConcatBufExecution();
  registerReshapeBufExecution();
  registerLayerNormBufExecution();
}

// A tensor without device storage gets one shared, static empty buffer.
cl::Buffer& openCLBuffer(const Tensor* tensor) {
  static cl::Buffer none;
  if (tensor == nullptr || tensor->deviceId() == 0) return none;
  return *reinterpret_cast<cl::Buffer*>(tensor->deviceId());
}

bool hasDeviceMemory(const Tensor* tensor) { return tensor != nullptr && tensor->deviceId() != 0; }

namespace {

// Each backend it creates shares the same OpenCLRuntime and settings; the backend config is not
// read.
class CLRuntime : public Runtime {
 public:
  CLRuntime(std::shared_ptr<OpenCLRuntime> runtime, int precision, GpuMemObject memory, TuneLevel tune)
      : mRuntime(std::move(runtime)), mPrecision(precision), mMemory(memory), mTune(tune) {}
  Backend* onCreate(const BackendConfig* config) const override {
    (void)config;
    return new OpenCLBackend(mRuntime, mPrecision, mMemory, mTune);
  }
  // The bytes stay in mCache, so the returned pointer is valid until the next call.
  std::pair<const void*, size_t> onGetCache() override {
    mCache = mRuntime->makeCache();
    return {mCache.data(), mCache.size()};
  }
  // A cache that fails to load is reported and skipped.
  bool onSetCache(const void* buffer, size_t size) override {
    std::string why;
    if (mRuntime->loadCache(buffer, size, &why)) return true;
    MNN_PRINT("MNN: ignoring the OpenCL tuning cache: %s\n", why.c_str());
    return false;
  }

 private:
  std::shared_ptr<OpenCLRuntime> mRuntime;
  int mPrecision;
  GpuMemObject mMemory;
  TuneLevel mTune;
  std::vector<uint8_t> mCache;
};

// Bits are tested in this order, so HEAVY|FAST gives Heavy; with no tuning bit the level is Wide.
TuneLevel tuneLevelOf(int mode) {
  if (mode & MNN_GPU_TUNING_NONE) return None;
  if (mode & MNN_GPU_TUNING_HEAVY) return Heavy;
  if (mode & MNN_GPU_TUNING_WIDE) return Wide;
  if (mode & MNN_GPU_TUNING_NORMAL) return Normal;
  if (mode & MNN_GPU_TUNING_FAST) return Fast;
  return Wide;
}

class CLRuntimeCreator : public RuntimeCreator {
 public:
  // Failure is printed only when the caller supplied a device selection. Precision outside 0..2
  // becomes 0, and a device without half support forces 1. Without the buffer bit the memory kind
  // is IMAGE.
  Runtime* onCreate(const Backend::Info& info) const override {
    const MNNDeviceContext* selection =
        info.user != nullptr ? static_cast<const MNNDeviceContext*>(info.user->sharedContext) : nullptr;
    std::string why;
    std::shared_ptr<OpenCLRuntime> runtime = OpenCLRuntime::create(selection, &why);
    if (!runtime) {
      if (selection != nullptr) MNN_PRINT("MNN: OpenCL: %s\n", why.c_str());
      return nullptr;
    }
    int precision = info.user != nullptr ? static_cast<int>(info.user->precision) : 0;
    if (precision < 0 || precision > 2) precision = 0;
    if (!runtime->isSupportedFP16()) precision = 1;
    const GpuMemObject memory = (info.gpuMode & MNN_GPU_MEMORY_BUFFER) != 0 ? BUFFER : IMAGE;
    return new CLRuntime(runtime, precision, memory, tuneLevelOf(info.gpuMode));
  }
};

// Function-local statics, so addOpenCLRegistration works from other static initializers.
std::mutex& entriesLock() {
  static std::mutex lock;
  return lock;
}

std::vector<OpenCLRegistration>& entries() {
  static std::vector<OpenCLRegistration> list;
  return list;
}

}  // namespace

}  // namespace OpenCL

// Checked under the lock, so no entry is added once the registrations have run; a null or repeated
// entry still returns true without being added.
bool addOpenCLRegistration(OpenCLRegistration entry) {
  std::lock_guard<std::mutex> guard(OpenCL::entriesLock());
  if (runtimeRegistrationsDone()) return false;
  auto& list = OpenCL::entries();
  if (entry != nullptr && std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  return true;
}

void registerOpenCLRuntime() {
  static OpenCL::CLRuntimeCreator creator;
  MNNInsertExtraRuntimeCreator(MNN_FORWARD_OPENCL, &creator);
  OpenCL::registerOpenCLExecutions();
  std::vector<OpenCLRegistration> list;
  {
    std::lock_guard<std::mutex> guard(OpenCL::entriesLock());
    // Entries are copied under the lock and run without it, so an entry that calls
    // addOpenCLRegistration does not deadlock on the non-recursive mutex.
    list = OpenCL::entries();
  }
  for (OpenCLRegistration entry : list) entry();
}

}  // namespace MNN
