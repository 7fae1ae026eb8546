// A session: the model's tensors on a main backend (and a backup CPU backend for operators the
// main one declines), the commands that run them, resized once and run many times.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "mnn/core/Backend.hpp"
#include "mnn/core/Command.hpp"

namespace MNN {

struct Content;
class Session;

// The operator description handed to run callbacks.
class OperatorInfoImpl : public OperatorInfo {
 public:
  OperatorInfoImpl(const std::string& name, const std::string& type, float flops);
};

class Session {
 public:
  Session(const Content* net, const ScheduleConfig& config, MNNForwardType mainType,
          std::shared_ptr<Runtime> mainRuntime, std::shared_ptr<Runtime> backupRuntime);
  ~Session();

  // Shape inference, geometry, backend passes, executions and memory; the status and the
  // reason of a failure are kept.
  ErrorCode resize();
  ErrorCode run(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after);

  Tensor* input(const char* name) const;
  Tensor* output(const char* name) const;
  const std::map<std::string, Tensor*>& inputs() const { return mInputMap; }
  const std::map<std::string, Tensor*>& outputs() const { return mOutputMap; }

  // The input tensor's shape changed; the next run or resize redoes the resize.
  void setNeedResize() { mNeedResize = true; }
  bool needResize() const { return mNeedResize; }
  bool isInput(const Tensor* tensor) const;

  ErrorCode resizeStatus() const { return mResizeStatus; }
  const std::string& resizeError() const { return mResizeError; }
  float memoryMB() const;
  float flopsM() const;
  MNNForwardType mainType() const { return mMainType; }
  // Bytes the backends hold for this resize, and the largest sum of the tensors alive at one
  // moment (the bound a memory plan is measured against; 0 when the backend does not tell).
  void memoryPlan(size_t* held, size_t* peakLive) const;
  Runtime* mainRuntime() const { return mMainRuntime.get(); }

 private:
  ErrorCode resizeOnce();
  ErrorCode failResize(ErrorCode code, const std::string& text);
  void clearResize();

  const Content* mNet;
  ScheduleConfig mConfig;
  MNNForwardType mMainType;
  std::shared_ptr<Runtime> mMainRuntime;
  std::shared_ptr<Runtime> mBackupRuntime;
  std::unique_ptr<Backend> mMain;
  std::unique_ptr<Backend> mBackup;

  std::vector<std::unique_ptr<Tensor>> mTensors;  // one per model tensor
  std::vector<Tensor*> mInputs;                   // in file order
  std::vector<Tensor*> mOutputs;
  std::map<std::string, Tensor*> mInputMap;
  std::map<std::string, Tensor*> mOutputMap;

  // State of the last resize.
  CommandList mList;
  std::vector<std::unique_ptr<OperatorInfoImpl>> mInfos;
  std::vector<std::shared_ptr<Execution>> mExecutions;
  double mFlops = 0.0;
  bool mNeedResize = true;
  // Between a backend's onResizeBegin and onResizeEnd: a failure then aborts its resize.
  bool mMainResizing = false;
  bool mBackupResizing = false;
  ErrorCode mResizeStatus = COMPUTE_SIZE_ERROR;
  std::string mResizeError = "the session has not been resized";
};

}  // namespace MNN
