/*
 * Implements the public `Interpreter`. It loads a model from a file or a buffer into a `Content`,
 * creates sessions on a chosen or automatically picked runtime with a CPU fallback, and resizes,
 * runs and queries them. Most calls take the `Content`'s recursive lock, so calls from several
 * threads on one interpreter run one at a time. Sessions are owned by `Content::sessions`, and the
 * pointers handed out stay valid until `releaseSession` or the interpreter's destruction. A tuning
 * cache file, once set, is read into the `Content`, handed to each new main runtime, and rewritten
 * by `updateCacheFile` only when its content has changed.
 */
#include <MNN/Interpreter.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <thread>

#include "mnn/core/ModelLoader.hpp"
#include "mnn/core/Registration.hpp"
#include "mnn/core/Session.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/core/TuningCache.hpp"

namespace MNN {

namespace {

// Used only to name the device in the CPU fallback message; any type not listed prints as unknown.
const char* forwardName(MNNForwardType type) {
  switch (type) {
    case MNN_FORWARD_CPU: return "CPU";
    case MNN_FORWARD_METAL: return "Metal";
    case MNN_FORWARD_CUDA: return "CUDA";
    case MNN_FORWARD_OPENCL: return "OpenCL";
    case MNN_FORWARD_AUTO: return "auto";
    case MNN_FORWARD_NN: return "NN";
    case MNN_FORWARD_OPENGL: return "OpenGL";
    case MNN_FORWARD_VULKAN: return "Vulkan";
    default: return "unknown";
  }
}

// `hardware_concurrency` returns 0 when it cannot tell; that case is taken as one thread.
int machineThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// The reason goes to a caller that asked for it, else to standard error.
Interpreter* failFile(const char* file, const std::string& error, std::string* reason) {
  if (reason != nullptr) {
    *reason = error;
  } else {
    MNN_ERROR("MNN: cannot load model %s: %s\n", file, error.c_str());
  }
  return nullptr;
}

// Always returns null. The outcome is in `*out`, which is set only on success, so callers start it
// at null and test it afterwards. A `bad_alloc` from `loadModel` becomes an error message instead
// of escaping.
Interpreter* loadOrReport(std::vector<uint8_t> bytes, const std::string& what, Content** out,
                          std::string* reason) {
  std::string error;
  std::unique_ptr<Content> content;
  try {
    content = loadModel(std::move(bytes), &error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  if (!content) return failFile(what.c_str(), error, reason);
  *out = content.release();
  return nullptr;
}

}  // namespace

// Without an error string, any failure is printed to standard error.
Interpreter* Interpreter::createFromFile(const char* file) { return createFromFile(file, nullptr); }

Interpreter* Interpreter::createFromFile(const char* file, std::string* error) {
  if (file == nullptr) {
    if (error != nullptr) {
      *error = "no file name given";
    } else {
      MNN_ERROR("MNN: cannot load model: no file name given\n");
    }
    return nullptr;
  }
  // Only a regular file is opened: a named pipe would wait for a writer for ever, and a folder
  // or a device has no model to read. Its size is checked before anything is read, so that a
  // file beyond the model size limit is not read whole first.
  struct stat st;
  // `stat` follows symbolic links, so a link to a regular file is accepted.
  if (::stat(file, &st) != 0) {
    return failFile(file, "the file cannot be opened (" + std::string(std::strerror(errno)) + ")", error);
  }
  if (!S_ISREG(st.st_mode)) return failFile(file, "it is not a regular file", error);
  // A file at or above `kMaxModelBytes` is refused before any buffer is sized for it.
  if (static_cast<uint64_t>(st.st_size) >= kMaxModelBytes) {
    return failFile(file, "the file is larger than 2 GB (" + std::to_string(st.st_size) + " bytes)", error);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return failFile(file, "the file cannot be opened", error);
  std::vector<uint8_t> bytes;
  try {
    // Sizing the buffer can throw `bad_alloc`; that becomes an ordinary failure.
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return failFile(file, "out of memory while reading the file", error);
  }
  // An empty file skips the read and goes on to the loader with zero bytes.
  if (!bytes.empty()) in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank while it was read is truncated; one that grew is read to the size seen.
  if (in.bad() || static_cast<uint64_t>(in.gcount()) != bytes.size()) {
    return failFile(file, "the file cannot be read whole", error);
  }
  Content* content = nullptr;
  // The return value is ignored: `content` alone tells whether loading succeeded.
  loadOrReport(std::move(bytes), file, &content, error);
  return content == nullptr ? nullptr : new Interpreter(content);
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
  if (buffer == nullptr) {
    MNN_ERROR("MNN: cannot load model from memory: no buffer given\n");
    return nullptr;
  }
  // The buffer is copied here, so the caller may free it once this returns.
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
  Content* content = nullptr;
  // No error string is passed, so a failure is printed to standard error.
  loadOrReport(std::move(bytes), "from memory", &content, nullptr);
  return content == nullptr ? nullptr : new Interpreter(content);
}

void Interpreter::destroy(Interpreter* net) { delete net; }

Interpreter::Interpreter(Content* net) : mNet(net) {}

// Sessions are destroyed under the lock while the `Content` they were built from still exists, and
// only then is the `Content` deleted.
Interpreter::~Interpreter() {
  if (mNet != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(mNet->lock);
    mNet->sessions.clear();
  }
  delete mNet;
}

void Interpreter::setSessionMode(SessionMode mode) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  // Each mode belongs to one of three independent settings, so setting a resize mode leaves the
  // callback and backend modes as they were.
  switch (mode) {
    case Session_Debug:
    case Session_Release:
      mNet->callbackMode = mode;
      break;
    case Session_Resize_Direct:
    case Session_Resize_Defer:
      mNet->resizeMode = mode;
      break;
    case Session_Backend_Fix:
    case Session_Backend_Auto:
      mNet->backendMode = mode;
      break;
    default:
      break;  // input and output ownership modes change nothing here
  }
}

// A new name drops whatever was loaded for the previous file. An empty or null name turns the
// cache off, after which `updateCacheFile` returns `INVALID_VALUE`.
void Interpreter::setCacheFile(const char* cacheFile, size_t keySize) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  mNet->cacheFile = cacheFile != nullptr ? cacheFile : "";
  mNet->cacheKeySize = keySize;
  mNet->cacheContent.clear();
  mNet->cacheLoaded = false;
  if (mNet->cacheFile.empty()) return;
  std::string reason;
  std::vector<uint8_t> payload;
  // The key comes from the model's bytes and `keySize`; `updateCacheFile` computes it the same way
  // from the stored `cacheKeySize`, so reads and writes use the same key.
  if (readTuningCache(mNet->cacheFile, tuningCacheKey(mNet->buffer, keySize), &payload, &reason)) {
    mNet->cacheContent = std::move(payload);
    mNet->cacheLoaded = true;
  } else if (reason != kTuningCacheMissing) {  // no file yet: it is written after the first tuning
    MNN_PRINT("MNN: ignoring tuning cache %s (%s)\n", mNet->cacheFile.c_str(), reason.c_str());
  }
}

ErrorCode Interpreter::updateCacheFile(Session* session, int flag) {
  (void)flag;
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  if (session == nullptr || mNet->cacheFile.empty()) return INVALID_VALUE;
  // The cache comes from the session's main runtime only; the backup CPU runtime contributes
  // nothing.
  const std::pair<const void*, size_t> cache = session->mainRuntime()->onGetCache();
  if (cache.first == nullptr || cache.second == 0) return NO_ERROR;  // nothing tuned
  const uint8_t* bytes = static_cast<const uint8_t*>(cache.first);
  // Comparing against `cacheContent`, which mirrors the file, means calling this after every run
  // rewrites the file only when tuning changed something.
  if (mNet->cacheLoaded && mNet->cacheContent.size() == cache.second &&
      std::equal(bytes, bytes + cache.second, mNet->cacheContent.begin())) {
    return NO_ERROR;  // the file holds this already
  }
  std::string reason;
  if (!writeTuningCache(mNet->cacheFile, tuningCacheKey(mNet->buffer, mNet->cacheKeySize), cache.first,
                        cache.second, &reason)) {
    MNN_PRINT("MNN: cannot write tuning cache %s (%s)\n", mNet->cacheFile.c_str(), reason.c_str());
    return INVALID_VALUE;
  }
  // Recorded so that the next call with the same bytes skips the write.
  mNet->cacheContent.assign(bytes, bytes + cache.second);
  mNet->cacheLoaded = true;
  return NO_ERROR;
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  // Makes sure the one-time runtime registrations have run before any runtime creator is looked
  // up.
  initRuntimeRegistrations();
  MNNForwardType type = config.type;
  if (type == MNN_FORWARD_AUTO) {
    type = MNN_FORWARD_CPU;
    // `AUTO` takes the first of these with a registered creator, in this order, else the CPU. A
    // creator that then fails to build a runtime falls back to the CPU below.
    for (MNNForwardType candidate : {MNN_FORWARD_OPENCL, MNN_FORWARD_VULKAN, MNN_FORWARD_METAL, MNN_FORWARD_CUDA}) {
      if (MNNGetExtraRuntimeCreator(candidate) != nullptr) {
        type = candidate;
        break;
      }
    }
  }
  Backend::Info info;
  info.type = type;
  info.user = config.backendConfig;
  const bool gpu = type != MNN_FORWARD_CPU;
  // A device runtime gets the machine's thread count and the config's mode; `config.numThread` is
  // used only for the CPU.
  info.numThread = gpu ? machineThreads() : config.numThread;
  info.gpuMode = gpu ? config.mode : 0;
  std::shared_ptr<Runtime> runtime;
  if (const RuntimeCreator* creator = MNNGetExtraRuntimeCreator(type)) runtime.reset(creator->onCreate(info));
  // A failed device runtime falls back to the CPU with the caller's thread count and no GPU mode.
  if (!runtime && type != MNN_FORWARD_CPU) {
    MNN_PRINT("MNN: no usable %s device here; the session runs on the CPU\n", forwardName(type));
    type = MNN_FORWARD_CPU;
    info.type = type;
    info.gpuMode = 0;
    info.numThread = config.numThread;
    if (const RuntimeCreator* creator = MNNGetExtraRuntimeCreator(type)) runtime.reset(creator->onCreate(info));
  }
  if (!runtime) {
    MNN_ERROR("MNN: createSession: no runtime could be created\n");
    return nullptr;
  }
  std::shared_ptr<Runtime> backup;
  // Device sessions also get a CPU runtime using all machine threads as a backup; if none can be
  // made, `backup` stays null and the session is still built.
  if (type != MNN_FORWARD_CPU) {
    Backend::Info cpu;
    cpu.numThread = machineThreads();
    if (const RuntimeCreator* creator = MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU)) backup.reset(creator->onCreate(cpu));
  }
  // Only a cache that was read successfully is passed on, and only to the main runtime.
  if (mNet->cacheLoaded) runtime->onSetCache(mNet->cacheContent.data(), mNet->cacheContent.size());
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(mNet, config, type, runtime, backup);
  } catch (const std::bad_alloc&) {
    MNN_ERROR("MNN: createSession: out of memory\n");
    return nullptr;
  }
  // In direct-resize mode the session is resized at once only if every input extent is positive.
  // For example, an input of [1, 3, -1, 224] waits for `resizeTensor` and `resizeSession`.
  if (mNet->resizeMode == Session_Resize_Direct) {
    bool known = true;
    for (const auto& entry : session->inputs()) {
      for (int v : entry.second->shape()) known = known && v > 0;
    }
    if (known) session->resize();
  }
  Session* result = session.get();
  mNet->sessions.push_back(std::move(session));
  return result;
}

// Returns false for any pointer this interpreter does not own, including null. Erasing the
// `unique_ptr` destroys the session.
bool Interpreter::releaseSession(Session* session) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  auto it = std::find_if(mNet->sessions.begin(), mNet->sessions.end(),
                         [session](const std::unique_ptr<Session>& s) { return s.get() == session; });
  if (it == mNet->sessions.end()) return false;
  mNet->sessions.erase(it);
  return true;
}

void Interpreter::resizeSession(Session* session) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  if (session == nullptr) return;
  // Only allocation failure is caught here; it is printed and the call returns normally.
  try {
    session->resize();
  } catch (const std::bad_alloc&) {
    MNN_ERROR("MNN: resizeSession: out of memory\n");
  }
}

void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& dims) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  if (tensor == nullptr) return;
  Session* owner = nullptr;
  // The tensor is accepted only if it is an input of one of this interpreter's sessions.
  for (auto& session : mNet->sessions) {
    if (session->isInput(tensor)) owner = session.get();
  }
  if (owner == nullptr) {
    MNN_ERROR("MNN: resizeTensor: only session inputs can be resized\n");
    return;
  }
  // Zero extents are allowed and only negative ones are refused; on any refusal the shape and the
  // session are left unchanged.
  for (int v : dims) {
    if (v < 0) {
      MNN_ERROR("MNN: resizeTensor: negative extent %d\n", v);
      return;
    }
  }
  if (dims.size() > 8) {
    MNN_ERROR("MNN: resizeTensor: more than 8 dimensions\n");
    return;
  }
  // The shape is set only when it differs, but the session is marked for resize either way.
  if (tensor->shape() != dims) {
    TensorUtils::setShape(tensor, dims);
  }
  owner->setNeedResize();
}

void Interpreter::resizeTensor(Tensor* tensor, int batch, int channel, int height, int width) {
  // The four values form a shape in the order batch, channel, height, width.
  resizeTensor(tensor, std::vector<int>{batch, channel, height, width});
}

ErrorCode Interpreter::runSession(Session* session) const {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  if (session == nullptr) return INVALID_VALUE;
  return session->run(nullptr, nullptr);
}

ErrorCode Interpreter::runSessionWithCallBack(const Session* session, const TensorCallBack& before,
                                              const TensorCallBack& end, bool sync) const {
  // The plain callbacks receive only the operator name, and an empty callback yields true.
  TensorCallBackWithInfo b = [&before](const std::vector<Tensor*>& t, const OperatorInfo* info) {
    return before ? before(t, info->name()) : true;
  };
  TensorCallBackWithInfo e = [&end](const std::vector<Tensor*>& t, const OperatorInfo* info) {
    return end ? end(t, info->name()) : true;
  };
  return runSessionWithCallBackInfo(session, b, e, sync);
}

ErrorCode Interpreter::runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                                  const TensorCallBackWithInfo& end, bool sync) const {
  (void)sync;  // the CPU runs synchronously; device backends wait in their tensor syncs
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  if (session == nullptr) return INVALID_VALUE;
  Session* s = const_cast<Session*>(session);
  // In release mode the callbacks are never called.
  if (mNet->callbackMode == Session_Release) return s->run(nullptr, nullptr);
  return s->run(&before, &end);
}

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  return session == nullptr ? nullptr : session->input(name);
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  return session == nullptr ? nullptr : session->output(name);
}

// A null session yields a shared empty map, so the returned reference always refers to a live
// object.
const std::map<std::string, Tensor*>& Interpreter::getSessionInputAll(const Session* session) const {
  static const std::map<std::string, Tensor*> none;
  return session == nullptr ? none : session->inputs();
}

const std::map<std::string, Tensor*>& Interpreter::getSessionOutputAll(const Session* session) const {
  static const std::map<std::string, Tensor*> none;
  return session == nullptr ? none : session->outputs();
}

bool Interpreter::getSessionInfo(const Session* session, SessionInfoCode code, void* ptr) {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  if (session == nullptr || ptr == nullptr) return false;
  switch (code) {
    // `MEMORY` and `FLOPS` write a float, while `BACKENDS` and `RESIZE_STATUS` write an int, so
    // `ptr` must point to that type.
    case MEMORY:
      *static_cast<float*>(ptr) = session->memoryMB();
      return true;
    case FLOPS:
      *static_cast<float*>(ptr) = session->flopsM();
      return true;
    case BACKENDS:
      *static_cast<int*>(ptr) = static_cast<int>(session->mainType());
      return true;
    // With a resize pending, this reports the last resize error if there is one, else 1; with none
    // pending, it reports the last resize status. For example, pending with `NO_ERROR` gives 1.
    case RESIZE_STATUS:
      *static_cast<int*>(ptr) = session->needResize() ? (session->resizeStatus() != NO_ERROR ? static_cast<int>(session->resizeStatus()) : 1)
                                                      : static_cast<int>(session->resizeStatus());
      return true;
    default:
      return false;
  }
}

// Gives fixed text for a null session or a pending resize, otherwise the error stored by the
// session's last resize.
std::string Interpreter::getResizeError(const Session* session) const {
  std::lock_guard<std::recursive_mutex> guard(mNet->lock);
  if (session == nullptr) return "no session";
  if (session->needResize()) return "the session needs a resize (resizeSession)";
  return session->resizeError();
}

}  // namespace MNN
