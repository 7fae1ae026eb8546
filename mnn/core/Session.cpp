#include "mnn/core/Session.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>
#include <set>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/GeometryComputer.hpp"
#include "mnn/core/ModelLoader.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/SizeComputer.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn_model_generated.h"

namespace MNN {

// The hidden state behind OperatorInfo: the operator's name, its type name, and its flops in
// millions as stored by resizeOnce.
struct OperatorInfo::Info {
  std::string name;
  std::string type;
  float flops = 0.0f;
};

OperatorInfo::OperatorInfo() : mContent(new Info) {}
OperatorInfo::~OperatorInfo() { delete mContent; }
const std::string& OperatorInfo::name() const { return mContent->name; }
const std::string& OperatorInfo::type() const { return mContent->type; }
float OperatorInfo::flops() const { return mContent->flops; }

// The base constructor runs first and allocates mContent, so this one only fills it.
OperatorInfoImpl::OperatorInfoImpl(const std::string& name, const std::string& type, float flops) {
  mContent->name = name;
  mContent->type = type;
  mContent->flops = flops;
}

// A linear search; the list holds only the session's inputs and outputs.
bool CommandList::isProtected(const Tensor* tensor) const {
  return std::find(protectedTensors.begin(), protectedTensors.end(), tensor) != protectedTensors.end();
}

namespace {

// Moves content between tensors of two backends (or a host constant and a device backend).
class CopyExecution : public Execution {
 public:
  // The copier is the backend whose onCopyBuffer moves the data; resizeOnce picks it for each
  // copy.
  CopyExecution(Backend* copier) : Execution(copier) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    return backend()->onCopyBuffer(inputs[0], outputs[0]) ? NO_ERROR : INVALID_VALUE;
  }
};

bool isConstant(const Tensor* tensor) {
  return tensor->describe()->usage == Tensor::InsideDescribe::CONSTANT;
}

}  // namespace

// The main backend comes from the main runtime, and the backup exists only when a backup runtime
// is given. If the main runtime gives no backend, mMain stays null and resizeOnce fails with
// NOT_SUPPORT.
Session::Session(const Content* net, const ScheduleConfig& config, MNNForwardType mainType,
                 std::shared_ptr<Runtime> mainRuntime, std::shared_ptr<Runtime> backupRuntime)
    : mNet(net), mConfig(config), mMainType(mainType), mMainRuntime(std::move(mainRuntime)),
      mBackupRuntime(std::move(backupRuntime)) {
  mMain.reset(mMainRuntime->onCreate(config.backendConfig));
  if (mBackupRuntime) mBackup.reset(mBackupRuntime->onCreate(config.backendConfig));
  mTensors.reserve(net->tensorNames.size());
  for (const std::string& name : net->tensorNames) {
    // Every model tensor starts empty, as float, and owned by the main backend; resizeOnce gives
    // it a shape.
    auto tensor = std::make_unique<Tensor>(0, Tensor::CAFFE);
    tensor->describe()->name = name;
    tensor->describe()->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
    tensor->describe()->backend = mMain.get();
    tensor->setType(halide_type_of<float>());
    mTensors.push_back(std::move(tensor));
  }
  for (const Op* op : net->ops) {
    if (op->type() != OpType_Input) continue;
    Tensor* tensor = mTensors[static_cast<size_t>(op->outputIndexes()->Get(0))].get();
    std::vector<int> dims(op->main_as_Input()->dims()->begin(), op->main_as_Input()->dims()->end());
    // A negative extent becomes 0, and resizeOnce rejects any input still holding 0. For example,
    // dims [1,3,-1,-1] stay unusable until the caller sets the last two.
    for (int& v : dims) v = v < 0 ? 0 : v;  // free extents are set by resizeTensor
    TensorUtils::setShape(tensor, dims);
    tensor->describe()->usage = Tensor::InsideDescribe::INPUT;
  }
  for (int index : net->inputTensors) {
    Tensor* tensor = mTensors[static_cast<size_t>(index)].get();
    mInputs.push_back(tensor);
    // emplace keeps the first tensor when two inputs share a name; the same holds for outputs
    // below.
    mInputMap.emplace(net->tensorNames[static_cast<size_t>(index)], tensor);
  }
  for (int index : net->outputTensors) {
    Tensor* tensor = mTensors[static_cast<size_t>(index)].get();
    mOutputs.push_back(tensor);
    mOutputMap.emplace(net->tensorNames[static_cast<size_t>(index)], tensor);
    // Only NORMAL tensors become OUTPUT, so a session input that is also an output stays INPUT.
    if (tensor->describe()->usage == Tensor::InsideDescribe::NORMAL) {
      tensor->describe()->usage = Tensor::InsideDescribe::OUTPUT;
    }
  }
}

Session::~Session() {
  // Executions and plans are dropped before host memory is freed.
  clearResize();
  for (auto& tensor : mTensors) TensorUtils::freeHost(tensor.get());
}

Tensor* Session::input(const char* name) const {
  // A null name means the first input, or null when there are none.
  if (name == nullptr) return mInputs.empty() ? nullptr : mInputs.front();
  auto it = mInputMap.find(name);
  return it == mInputMap.end() ? nullptr : it->second;
}

Tensor* Session::output(const char* name) const {
  if (name == nullptr) return mOutputs.empty() ? nullptr : mOutputs.front();
  auto it = mOutputMap.find(name);
  return it == mOutputMap.end() ? nullptr : it->second;
}

bool Session::isInput(const Tensor* tensor) const {
  return std::find(mInputs.begin(), mInputs.end(), tensor) != mInputs.end();
}

float Session::memoryMB() const {
  size_t bytes = 0;
  if (mMain) bytes += mMain->onGetMemory();
  if (mBackup) bytes += mBackup->onGetMemory();
  // Converts bytes to MiB; for example, 3,145,728 bytes gives 3.0.
  return static_cast<float>(static_cast<double>(bytes) / (1024.0 * 1024.0));
}

void Session::memoryPlan(size_t* held, size_t* peakLive) const {
  *held = 0;
  *peakLive = 0;
  for (const Backend* b : {mMain.get(), mBackup.get()}) {
    if (b == nullptr) continue;
    *held += b->onGetMemory();
    // Only CPU backends report a live peak, so *peakLive leaves out other backends.
    if (const auto* cpu = dynamic_cast<const CPUBackend*>(b)) *peakLive += cpu->peakLiveBytes();
  }
}

float Session::flopsM() const { return static_cast<float>(mFlops / 1e6); }

void Session::clearResize() {
  // Executions go before the storage and tensors they refer to.
  mExecutions.clear();
  mList.commands.clear();
  mInfos.clear();
  if (mMain) mMain->onClearBuffer();
  if (mBackup) mBackup->onClearBuffer();
  mList.extraTensors.clear();
  mList.aliases.clear();
  mList.protectedTensors.clear();
  for (auto& tensor : mTensors) {
    auto* des = tensor->describe();
    // Constant tensors filled by the last resize are freed and made NORMAL again.
    if (des->usage == Tensor::InsideDescribe::CONSTANT) {
      TensorUtils::freeHost(tensor.get());
      des->usage = Tensor::InsideDescribe::NORMAL;
    }
    // Inputs keep their host pointer, while every other tensor loses it.
    if (des->usage != Tensor::InsideDescribe::INPUT) TensorUtils::setHost(tensor.get(), nullptr, 0);
    des->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
    des->regions.clear();
  }
  // Restores OUTPUT on outputs that the constant reset above turned back to NORMAL.
  for (Tensor* out : mOutputs) {
    if (out->describe()->usage == Tensor::InsideDescribe::NORMAL) out->describe()->usage = Tensor::InsideDescribe::OUTPUT;
  }
  mFlops = 0.0;
}

// Aborts only the backends that are between onResizeBegin and onResizeEnd. It then records the
// code and text, which run() returns in place of running. Clearing mNeedResize keeps run() from
// trying the resize again by itself.
ErrorCode Session::failResize(ErrorCode code, const std::string& text) {
  if (mMainResizing) mMain->onResizeAbort();
  if (mBackupResizing && mBackup) mBackup->onResizeAbort();
  mMainResizing = mBackupResizing = false;
  mResizeStatus = code;
  mResizeError = text;
  MNN_ERROR("MNN: resize failed: %s\n", text.c_str());
  // Leave nothing half-prepared behind.
  clearResize();
  mNeedResize = false;
  return code;
}

// resizeOnce's early returns go through failResize, so failed and out-of-memory resizes both end
// with everything cleared.
ErrorCode Session::resize() {
  // An allocation that fails anywhere in the resize (graph passes, executions, the plan) leaves
  // the session not ready, with nothing of an earlier resize left to run.
  try {
    return resizeOnce();
  } catch (const std::bad_alloc&) {
    return failResize(OUT_OF_MEMORY, "out of memory while preparing the session");
  }
}

ErrorCode Session::resizeOnce() {
  clearResize();
  mNeedResize = false;
  if (!mMain) return failResize(NOT_SUPPORT, "the runtime could not create its backend");

  // Every input extent must be positive; an input still holding the constructor's 0 extents fails
  // here.
  for (Tensor* in : mInputs) {
    for (int v : in->shape()) {
      if (v <= 0) {
        return failResize(INPUT_DATA_ERROR, "input '" + printableName(in->describe()->name.c_str()) +
                                                "' has unset or empty extents; resize it first");
      }
    }
  }

  // Shape inference in file order.
  for (size_t i = 0; i < mNet->ops.size(); ++i) {
    const Op* op = mNet->ops[i];
    std::vector<Tensor*> ins, outs;
    if (op->inputIndexes() != nullptr) {
      for (int index : *op->inputIndexes()) ins.push_back(mTensors[static_cast<size_t>(index)].get());
    }
    for (int index : *op->outputIndexes()) outs.push_back(mTensors[static_cast<size_t>(index)].get());
    for (Tensor* out : outs) {
      auto* des = out->describe();
      // Inputs keep the format and backend the caller gave them.
      if (des->usage != Tensor::InsideDescribe::INPUT) {
        des->dimensionFormat = MNN_DATA_FORMAT_NCHW;
        des->backend = mMain.get();
      }
    }
    std::string problem;
    const SizeComputer* computer = SizeComputer::search(op->type());
    if (computer == nullptr || !computer->onComputeSize(op, ins, outs, &problem)) {
      return failResize(COMPUTE_SIZE_ERROR, describeOp(i, op) + ": " + problem);
    }
  }

  // Geometry: operators with a registered computer become chains of simpler commands.
  const Runtime::CompilerType compilerType = mMainRuntime->onGetCompilerType();
  GeometryComputer::Context context;
  for (size_t i = 0; i < mNet->ops.size(); ++i) {
    const Op* op = mNet->ops[i];
    if (op->type() == OpType_Input) continue;
    std::vector<Tensor*> ins, outs;
    if (op->inputIndexes() != nullptr) {
      for (int index : *op->inputIndexes()) ins.push_back(mTensors[static_cast<size_t>(index)].get());
    }
    for (int index : *op->outputIndexes()) outs.push_back(mTensors[static_cast<size_t>(index)].get());
    const GeometryComputer* geometry = GeometryComputer::search(op->type(), compilerType);
    std::string problem;
    // When a geometry computer accepts the op, it has appended its own commands. Otherwise its
    // problem text is ignored, and the op runs as one command with flops from its shape computer.
    if (geometry != nullptr && geometry->onCompute(op, ins, outs, context, mList.commands, &problem)) continue;
    auto cmd = std::make_shared<Command>();
    cmd->type = op->type();
    cmd->name = op->name() != nullptr ? printableName(op->name()->c_str()) : std::string();
    cmd->op = op;
    cmd->inputs = ins;
    cmd->outputs = outs;
    const SizeComputer* computer = SizeComputer::search(op->type());
    cmd->flops = computer != nullptr ? computer->onComputeFlops(op, ins, outs) : 0.0;
    mList.commands.push_back(std::move(cmd));
  }
  // Tensors made by the geometry pass move into extraTensors, so they live as long as the commands
  // that use them. Constants keep the backend they already have.
  for (auto& tensor : context.tensors()) {
    if (tensor->describe()->usage != Tensor::InsideDescribe::CONSTANT) tensor->describe()->backend = mMain.get();
    mList.extraTensors.push_back(std::move(tensor));
  }
  // Inputs and outputs are the tensors that CommandList::isProtected reports to the backend pass.
  for (Tensor* t : mInputs) mList.protectedTensors.push_back(t);
  for (Tensor* t : mOutputs) mList.protectedTensors.push_back(t);

  // Backend pass (fusion, storage formats), then executions: main backend first, backup next.
  ErrorCode code = mMain->onOptimize(mList);
  if (code == OUT_OF_MEMORY) return failResize(code, "a tensor of the graph needs more memory than the session may use");
  if (code != NO_ERROR) return failResize(code, "the backend could not prepare the graph");
  std::vector<Command*> declined;
  // Commands that the pass gave an execution keep it and take that execution's backend. Commands
  // without an op are declined here and fail below, since the backup needs an op as well.
  for (auto& cmd : mList.commands) {
    if (!cmd->execution) {
      Execution* exe = cmd->op != nullptr ? mMain->onCreate(cmd->inputs, cmd->outputs, cmd->op) : nullptr;
      if (exe != nullptr) {
        cmd->backend = mMain.get();
        cmd->execution.reset(exe);
      } else {
        declined.push_back(cmd.get());
      }
    } else if (cmd->backend == nullptr) {
      cmd->backend = cmd->execution->backend();
    }
  }
  // The backup backend runs what the main one declined, on plain channel-first tensors: its
  // outputs lose the storage format the main backend's pass chose, which the main backend's
  // readers still get (their copies take it, below).
  std::map<const Tensor*, std::pair<MNN_DATA_FORMAT, int>> mainFormat;
  for (Command* cmd : declined) {
    Execution* exe = nullptr;
    if (mBackup && cmd->op != nullptr) {
      for (Tensor* out : cmd->outputs) {
        if (isConstant(out) || isInput(out)) continue;
        auto* des = out->describe();
        mainFormat.emplace(out, std::make_pair(des->dimensionFormat, des->pack));
        des->dimensionFormat = MNN_DATA_FORMAT_NCHW;
      }
      exe = mBackup->onCreate(cmd->inputs, cmd->outputs, cmd->op);
      cmd->backend = mBackup.get();
    }
    // Reached when there is no backup, the command has no op, or the backup declines as well.
    if (exe == nullptr) {
      return failResize(NOT_SUPPORT, "no backend runs operator '" + cmd->name + "' (type " +
                                         std::to_string(cmd->type) + " " + opTypeName(cmd->type) + ")");
    }
    cmd->execution.reset(exe);
  }

  // Storage owners, then copies where an operator reads a tensor of another backend.
  std::map<const Tensor*, const Tensor*> aliasOf;
  for (auto& pair : mList.aliases) aliasOf[pair.first] = pair.second;
  // Follows the alias chain to the tensor that owns the storage, stopping after 1024 steps so that
  // a cycle still ends.
  auto root = [&aliasOf](const Tensor* t) {
    for (int guard = 0; guard < 1024; ++guard) {
      auto it = aliasOf.find(t);
      if (it == aliasOf.end()) break;
      t = it->second;
    }
    return t;
  };
  for (auto& cmd : mList.commands) {
    for (Tensor* out : cmd->outputs) {
      // Each produced tensor belongs to the backend of the command that writes it.
      if (!isConstant(out) && !isInput(out)) out->describe()->backend = cmd->backend;
    }
  }
  // An alias lives in its root's storage, so it takes the root's backend.
  for (auto& pair : mList.aliases) {
    const_cast<Tensor*>(pair.first)->describe()->backend = root(pair.first)->describe()->backend;
  }
  {
    // Copies are keyed by (tensor, reading backend). A tensor is therefore copied once per
    // backend, and every later reader on that backend shares the copy made before its first
    // reader.
    std::map<std::pair<const Tensor*, Backend*>, Tensor*> copies;
    std::vector<std::shared_ptr<Command>> withCopies;
    for (auto& cmd : mList.commands) {
      for (Tensor*& in : cmd->inputs) {
        Backend* owner = in->describe()->backend;
        const bool hostConstant = owner == nullptr;
        // No copy is needed when the reader owns the tensor, or when a host constant (no backend)
        // is read on the CPU.
        if (owner == cmd->backend || (hostConstant && cmd->backend->type() == MNN_FORWARD_CPU)) continue;
        auto key = std::make_pair(static_cast<const Tensor*>(in), cmd->backend);
        auto found = copies.find(key);
        if (found == copies.end()) {
          auto copy = std::make_unique<Tensor>(0, Tensor::CAFFE);
          copy->setType(in->getType());
          TensorUtils::setShape(copy.get(), in->shape());
          copy->describe()->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
          copy->describe()->backend = cmd->backend;
          copy->describe()->name = in->describe()->name + "__copy";
          if (cmd->backend == mMain.get()) {
            // The layout the main backend's reader was made for.
            auto format = mainFormat.find(in);
            copy->describe()->dimensionFormat = format != mainFormat.end() ? format->second.first : in->describe()->dimensionFormat;
            copy->describe()->pack = format != mainFormat.end() ? format->second.second : in->describe()->pack;
          }
          auto copyCmd = std::make_shared<Command>();
          copyCmd->type = OpType_Copy;
          copyCmd->name = copy->describe()->name;
          copyCmd->inputs = {in};
          copyCmd->outputs = {copy.get()};
          // A non-CPU reader copies for itself. A CPU reader leaves the copy to the tensor's
          // owner, or does it itself for a host constant.
          Backend* copier = (cmd->backend->type() != MNN_FORWARD_CPU) ? cmd->backend : (owner != nullptr ? owner : cmd->backend);
          copyCmd->execution = std::make_shared<CopyExecution>(copier);
          copyCmd->backend = cmd->backend;
          withCopies.push_back(copyCmd);
          found = copies.emplace(key, copy.get()).first;
          mList.extraTensors.push_back(std::move(copy));
        }
        in = found->second;
      }
      withCopies.push_back(cmd);
    }
    // The new list has each copy command placed just before the reader that first needed it.
    mList.commands.swap(withCopies);
  }

  // Memory: inputs are static; everything else lives from its producer to its last reader.
  std::map<const Tensor*, size_t> lastUse;
  std::set<const Tensor*> keep;
  // Roots of inputs and outputs are never released, so they survive the whole run.
  for (const Tensor* t : mList.protectedTensors) keep.insert(root(t));
  for (size_t i = 0; i < mList.commands.size(); ++i) {
    for (Tensor* in : mList.commands[i]->inputs) lastUse[root(in)] = i;
  }
  for (auto& pair : mList.aliases) {
    // A base lives as long as its aliases are read.
    auto it = lastUse.find(pair.first);
    if (it != lastUse.end()) {
      size_t& slot = lastUse[root(pair.first)];
      slot = std::max(slot, it->second);
    }
  }
  // Acquires and releases between onResizeBegin and onResizeEnd let the backend reuse memory
  // across lifetimes. The flags tell failResize which backends need an abort.
  mMain->onResizeBegin();
  mMainResizing = true;
  if (mBackup) {
    mBackup->onResizeBegin();
    mBackupResizing = true;
  }
  // Inputs are STATIC, so their storage stays out of the lifetime plan.
  for (Tensor* in : mInputs) {
    if (!in->describe()->backend->onAcquireBuffer(in, Backend::STATIC)) {
      return failResize(OUT_OF_MEMORY, "cannot allocate the input '" + in->describe()->name + "'");
    }
  }
  std::set<const Tensor*> acquired;
  for (size_t i = 0; i < mList.commands.size(); ++i) {
    Command& cmd = *mList.commands[i];
    for (Tensor* out : cmd.outputs) {
      const Tensor* r = root(out);
      // Each root is acquired once, at the first command that writes it.
      if (isConstant(r) || isInput(r) || acquired.count(r) != 0) continue;
      if (!r->describe()->backend->onAcquireBuffer(r, Backend::DYNAMIC)) {
        return failResize(OUT_OF_MEMORY, "cannot plan storage for '" + r->describe()->name + "'");
      }
      acquired.insert(r);
    }
    // Executions size their work buffers here: an allocation that fails is this operator's
    // OUT_OF_MEMORY, whichever execution it is.
    try {
      // onResize runs after this command's outputs are acquired and before any release, so its
      // inputs and outputs are live together.
      code = cmd.execution->onResize(cmd.inputs, cmd.outputs);
    } catch (const std::bad_alloc&) {
      code = OUT_OF_MEMORY;
    }
    if (code != NO_ERROR) {
      return failResize(code, "operator '" + cmd.name + "' (type " + std::to_string(cmd.type) + " " +
                                  opTypeName(cmd.type) + ") cannot run with these shapes");
    }
    // Releases a root once it is not protected and no later command reads it. An output that
    // nothing reads is therefore released right after its producer.
    auto releaseIfDone = [&](const Tensor* t) {
      const Tensor* r = root(t);
      if (acquired.count(r) == 0 || keep.count(r) != 0) return;
      auto it = lastUse.find(r);
      if (it != lastUse.end() && it->second > i) return;
      r->describe()->backend->onReleaseBuffer(r, Backend::DYNAMIC);
      acquired.erase(r);
    };
    for (Tensor* in : cmd.inputs) releaseIfDone(in);
    for (Tensor* out : cmd.outputs) releaseIfDone(out);
  }
  // The backup is ended only if the main backend succeeded; otherwise its flag stays set and
  // failResize aborts it.
  code = mMain->onResizeEnd();
  mMainResizing = false;
  if (code == NO_ERROR && mBackup) {
    code = mBackup->onResizeEnd();
    mBackupResizing = false;
  }
  if (code != NO_ERROR) {
    const auto* cpu = dynamic_cast<const CPUBackend*>(mMain.get());
    const size_t planned = cpu != nullptr ? cpu->plannedBytes() : mMain->onGetMemory();
    // >> 20 turns bytes into whole MiB; for example, 5,242,880 bytes becomes 5.
    return failResize(code, "cannot allocate the session's memory (" + std::to_string(planned >> 20) + " MB planned, " +
                                std::to_string(CPUBackend::availableMemory() >> 20) + " MB available)");
  }

  // mInfos is filled index for index with mList.commands, which run() relies on.
  for (auto& cmd : mList.commands) {
    mFlops += cmd->flops;
    mInfos.push_back(std::make_unique<OperatorInfoImpl>(cmd->name, opTypeName(cmd->type), static_cast<float>(cmd->flops / 1e6)));
    mExecutions.push_back(cmd->execution);
  }
  mResizeStatus = NO_ERROR;
  mResizeError.clear();
  return NO_ERROR;
}

ErrorCode Session::run(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after) {
  // The result of a pending resize reaches the caller through mResizeStatus on the next line.
  if (mNeedResize) resize();
  if (mResizeStatus != NO_ERROR) return mResizeStatus;
  mMain->onExecuteBegin();
  if (mBackup) mBackup->onExecuteBegin();
  ErrorCode code = NO_ERROR;
  // The executions prepare their storage at resize, but some (layout conversions, the library's
  // primitives) still allocate small things while running: a failure there ends the run.
  try {
    for (size_t i = 0; i < mList.commands.size(); ++i) {
      Command& cmd = *mList.commands[i];
      const OperatorInfo* info = mInfos[i].get();
      // A before-callback that returns false skips this command, and the run goes on with the next
      // one.
      if (before != nullptr && *before && !(*before)(cmd.inputs, info)) continue;
      code = cmd.execution->onExecute(cmd.inputs, cmd.outputs);
      if (code != NO_ERROR) break;
      // An after-callback that returns false ends the run with CALL_BACK_STOP.
      if (after != nullptr && *after && !(*after)(cmd.outputs, info)) {
        code = CALL_BACK_STOP;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    code = OUT_OF_MEMORY;
  }
  // Both backends are ended even after an error or an exception, in the reverse of the order they
  // began.
  if (mBackup) mBackup->onExecuteEnd();
  mMain->onExecuteEnd();
  return code;
}

}  // namespace MNN
