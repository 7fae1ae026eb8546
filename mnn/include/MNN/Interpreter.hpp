// The interpreter: a loaded model file and the sessions that run it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

namespace MNN {

// How a session is scheduled.
struct ScheduleConfig {
  // Names of intermediate tensors to keep readable after a run (not used by this runtime's
  // memory plan: every tensor named by the model's outputs is kept anyway).
  std::vector<std::string> saveTensors;
  // Forward type of the main backend; one without a runtime here falls back to the CPU.
  MNNForwardType type = MNN_FORWARD_CPU;
  // CPU thread count; for a GPU type, the thread count of the CPU runtime that runs the session
  // when the GPU runtime finds no usable device.
  int numThread = 4;
  // GPU types: MNNGpuMode bits (one tuning level, optionally a memory kind).
  int mode = MNN_GPU_TUNING_WIDE;
  // Sub-graph selection by input and output names (operator mode only).
  struct Path {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    enum Mode { Op = 0, Tensor = 1 };
    Mode mode = Op;
  };
  Path path;
  // Backend for operators the main backend does not run.
  MNNForwardType backupType = MNN_FORWARD_CPU;
  BackendConfig* backendConfig = nullptr;
};

class Session;
struct Content;

// What a per-operator callback learns about the operator.
class MNN_PUBLIC OperatorInfo {
 public:
  struct Info;
  // Operator name as the model gives it.
  const std::string& name() const;
  // Operator type name, for example "Convolution3D".
  const std::string& type() const;
  // Floating-point operations of one run of the operator, in millions.
  float flops() const;

 protected:
  OperatorInfo();
  ~OperatorInfo();
  Info* mContent;
};

typedef std::function<bool(const std::vector<Tensor*>&, const std::string& /*opName*/)> TensorCallBack;
typedef std::function<bool(const std::vector<Tensor*>&, const OperatorInfo*)> TensorCallBackWithInfo;

class MNN_PUBLIC Interpreter {
 public:
  // Loads a model file; null on failure, with a message on standard error naming the problem.
  static Interpreter* createFromFile(const char* file);
  // The same, but on failure the reason (not a regular file, too large, truncated or damaged,
  // an unsupported operator with its name) goes to *error instead of standard error, for
  // callers that report it themselves. An addition of this runtime.
  static Interpreter* createFromFile(const char* file, std::string* error);
  // Loads a model from memory (the buffer is copied); null on failure.
  static Interpreter* createFromBuffer(const void* buffer, size_t size);
  // Releases the interpreter, its sessions and their tensors.
  static void destroy(Interpreter* net);

  enum SessionMode {
    Session_Debug = 0,
    Session_Release = 1,
    Session_Input_Inside = 2,
    Session_Input_User = 3,
    Session_Output_Inside = 4,
    Session_Output_User = 5,
    Session_Resize_Direct = 6,
    Session_Resize_Defer = 7,
    Session_Backend_Fix = 8,
    Session_Backend_Auto = 9,
  };
  // Applies to sessions created afterwards.
  void setSessionMode(SessionMode mode);

  // Names the tuning-cache file. Its content is loaded now when it exists and is valid (a file
  // that fails validation is ignored with a notice); updateCacheFile writes it back.
  void setCacheFile(const char* cacheFile, size_t keySize = 128);
  // Writes the tuning-cache file when the session's backends hold tuning information that the
  // file lacks; written to a temporary name and renamed, so the file is never half-written.
  ErrorCode updateCacheFile(Session* session, int flag = 0);

  Session* createSession(const ScheduleConfig& config);
  bool releaseSession(Session* session);

  // Shape inference, memory planning and execution preparation after input resizes.
  void resizeSession(Session* session);
  void resizeTensor(Tensor* tensor, const std::vector<int>& dims);
  void resizeTensor(Tensor* tensor, int batch, int channel, int height, int width);

  ErrorCode runSession(Session* session) const;
  // Runs the session calling before and after around every operator, on the calling thread.
  // A before-callback that returns false skips its operator; an after-callback that returns
  // false stops the run (CALL_BACK_STOP).
  ErrorCode runSessionWithCallBack(const Session* session, const TensorCallBack& before,
                                   const TensorCallBack& end, bool sync = false) const;
  ErrorCode runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                       const TensorCallBackWithInfo& end, bool sync = false) const;

  // A session input or output by tensor name; a null name gives the first in the model file's
  // order. Null when there is none.
  Tensor* getSessionInput(const Session* session, const char* name);
  Tensor* getSessionOutput(const Session* session, const char* name);
  const std::map<std::string, Tensor*>& getSessionInputAll(const Session* session) const;
  const std::map<std::string, Tensor*>& getSessionOutputAll(const Session* session) const;

  enum SessionInfoCode {
    // float: memory of the session in MB
    MEMORY = 0,
    // float: floating-point operations of one run, in millions
    FLOPS = 1,
    // int: forward type of the session's main backend
    BACKENDS = 2,
    // int: 0 when the last resize succeeded, non-zero otherwise
    RESIZE_STATUS = 3,
    ALL
  };
  bool getSessionInfo(const Session* session, SessionInfoCode code, void* ptr);
  // The reason of the last failed resize of the session (empty after a successful one).
  std::string getResizeError(const Session* session) const;

  ~Interpreter();

 private:
  explicit Interpreter(Content* net);
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  Content* mNet = nullptr;
};

}  // namespace MNN
