// What the backend's own convolutions take over from the commands around them, decided once the
// storage formats are known (all tensors involved channels-last):
//  - the statistics of an instance normalisation of a convolution's output, gathered while the
//    convolution writes it (the convolution's second output is the normalisation's
//    coefficients);
//  - the normalisation's affine and activation, applied by the convolutions that read its
//    result, which is then never written (a Winograd convolution reads each input several
//    times anyway);
//  - a concatenation along channels read only by such convolutions, which read its parts where
//    they lie.
// A normalisation whose result must exist (read by anything else, or kept by the session) keeps
// a command that writes it, from coefficients made elsewhere when they were.
#include <map>
#include <memory>
#include <set>

#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUConvolutionFusion.hpp"
#include "mnn/cpu/CPUInstanceNorm.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn/cpu/CPUTensorView.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

struct ConvPlan {
  Conv3DParams params;
  bool readsFused = false;  // takes normalised and concatenated inputs
  ConvFusion fusion;
};

// A normalisation result that readers rebuild from the raw tensor and coefficients.
struct FusedNorm {
  Tensor* raw = nullptr;
  Tensor* coefficients = nullptr;
  bool relu = false;
  float slope = 0.0f;
};

class FusionPass {
 public:
  FusionPass(CPUBackend* backend, CommandList& list, const std::map<const Command*, InstanceNormSettings>& norms)
      : mBackend(backend), mList(list), mNorms(norms) {}

  void run() {
    auto& cmds = mList.commands;
    for (auto& pair : mList.aliases) mAliasOf[pair.first] = pair.second;
    for (const Tensor* t : mList.protectedTensors) mKept.insert(root(t));
    for (size_t i = 0; i < cmds.size(); ++i) {
      for (size_t slot = 0; slot < cmds[i]->inputs.size(); ++slot) mReaders[root(cmds[i]->inputs[slot])].push_back({i, slot});
      for (const Tensor* out : cmds[i]->outputs) mProducer[root(out)] = i;
    }
    findConvolutions();
    findConcats();
    std::vector<bool> removed(cmds.size(), false);
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (cmds[i]->type == OpType_InstanceNorm) planNorm(i, removed);
    }
    for (auto& entry : mConvs) rewriteConvolution(entry.first, entry.second);
    for (size_t i : mConcats) removed[i] = true;
    std::vector<std::shared_ptr<Command>> kept;
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (!removed[i]) kept.push_back(cmds[i]);
    }
    cmds.swap(kept);
  }

 private:
  const Tensor* root(const Tensor* t) const {
    for (int guard = 0; guard < 1024; ++guard) {
      auto it = mAliasOf.find(t);
      if (it == mAliasOf.end()) break;
      t = it->second;
    }
    return t;
  }

  void findConvolutions() {
    auto& cmds = mList.commands;
    for (size_t i = 0; i < cmds.size(); ++i) {
      const Command& cmd = *cmds[i];
      if (cmd.type != OpType_Convolution3D && cmd.type != OpType_ConvTranspose3D) continue;
      if (cmd.op == nullptr || cmd.execution || cmd.inputs.size() != 1 || cmd.outputs.size() != 1) continue;
      if (!isChannelsLast5D(cmd.inputs[0]) || !isChannelsLast5D(cmd.outputs[0])) continue;
      ConvPlan plan;
      std::vector<int> out;
      const bool transposed = cmd.type == OpType_ConvTranspose3D;
      if (!resolveConv3D(cmd.op, transposed, cmd.inputs[0]->shape(), &plan.params, &out, nullptr)) continue;
      if (!cpuConvolutionPrefers(plan.params)) continue;
      plan.readsFused = cpuConvolutionReadsFused(plan.params);
      mConvs[i] = plan;
    }
  }

  bool readsFused(size_t command, size_t slot) const {
    auto it = mConvs.find(command);
    return it != mConvs.end() && it->second.readsFused && slot == 0;
  }

  // Concatenations along channels that only fused-input convolutions read.
  void findConcats() {
    auto& cmds = mList.commands;
    for (size_t i = 0; i < cmds.size(); ++i) {
      const Command& cmd = *cmds[i];
      if (cmd.type != OpType_Concat || cmd.outputs.size() != 1 || !isChannelsLast5D(cmd.outputs[0])) continue;
      const Tensor* out = root(cmd.outputs[0]);
      if (mKept.count(out) != 0) continue;
      bool ok = !cmd.inputs.empty();
      for (const Tensor* in : cmd.inputs) {
        ok = ok && isChannelsLast5D(in) && in->length(0) == cmd.outputs[0]->length(0);
        for (int axis = 2; axis < 5 && ok; ++axis) ok = in->length(axis) == cmd.outputs[0]->length(axis);
      }
      auto readers = mReaders.find(out);
      ok = ok && readers != mReaders.end() && !readers->second.empty();
      if (ok) {
        for (const auto& reader : readers->second) ok = ok && readsFused(reader.first, reader.second);
      }
      if (ok) {
        mConcats.insert(i);
        mConcatOf[out] = i;
      }
    }
  }

  Tensor* coefficientTensor(const Tensor* like) {
    auto t = std::make_unique<Tensor>(0, Tensor::CAFFE);
    t->setType(halide_type_of<float>());
    TensorUtils::setShape(t.get(), {like->length(0), 2, like->length(1)});
    t->describe()->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
    t->describe()->backend = mBackend;
    t->describe()->dimensionFormat = MNN_DATA_FORMAT_NCHW;
    t->describe()->name = like->describe()->name + "__norm";
    Tensor* raw = t.get();
    mList.extraTensors.push_back(std::move(t));
    return raw;
  }

  void planNorm(size_t index, std::vector<bool>& removed) {
    Command& cmd = *mList.commands[index];
    auto settings = mNorms.find(&cmd);
    if (settings == mNorms.end()) return;
    InstanceNormMode mode = InstanceNormMode::Full;
    if (cmd.inputs.size() == 1 && cmd.outputs.size() == 1 && isChannelsLast5D(cmd.inputs[0]) &&
        isChannelsLast5D(cmd.outputs[0])) {
      Tensor* x = cmd.inputs[0];
      const Tensor* y = root(cmd.outputs[0]);
      // Statistics from the producer: one of the backend's convolutions writing x, not yet
      // gathering any.
      auto producer = mProducer.find(root(x));
      ConvPlan* source = nullptr;
      if (producer != mProducer.end()) {
        auto conv = mConvs.find(producer->second);
        if (conv != mConvs.end() && !conv->second.fusion.statistics &&
            root(mList.commands[producer->second]->outputs[0]) == root(x)) {
          source = &conv->second;
        }
      }
      // The result rebuilt by every reader.
      bool rebuilt = mKept.count(y) == 0;
      auto readers = mReaders.find(y);
      rebuilt = rebuilt && readers != mReaders.end() && !readers->second.empty();
      if (rebuilt) {
        for (const auto& reader : readers->second) {
          rebuilt = rebuilt && (readsFused(reader.first, reader.second) || mConcats.count(reader.first) != 0);
        }
      }
      if (source != nullptr || rebuilt) {
        Tensor* coefficients = coefficientTensor(x);
        if (source != nullptr) {
          source->fusion.statistics = true;
          source->fusion.norm = settings->second;
          mStatistics[producer->second] = coefficients;
        }
        if (rebuilt) {
          mFused[y] = FusedNorm{x, coefficients, settings->second.relu, settings->second.slope};
        }
        if (source != nullptr && rebuilt) {
          removed[index] = true;
          return;
        }
        if (source != nullptr) {
          mode = InstanceNormMode::Apply;
          cmd.inputs = {x, coefficients};
        } else {
          mode = InstanceNormMode::Statistics;
          cmd.outputs = {coefficients};
        }
      }
    }
    cmd.execution.reset(createInstanceNorm(mBackend, settings->second, mode));
    cmd.backend = mBackend;
  }

  void rewriteConvolution(size_t index, ConvPlan& plan) {
    Command& cmd = *mList.commands[index];
    if (plan.readsFused) {
      // The parts of the input: a concatenation's inputs, or the input itself.
      std::vector<Tensor*> parts;
      auto concat = mConcatOf.find(root(cmd.inputs[0]));
      if (concat != mConcatOf.end()) {
        parts = mList.commands[concat->second]->inputs;
      } else {
        parts = {cmd.inputs[0]};
      }
      std::vector<Tensor*> inputs;
      for (Tensor* part : parts) {
        ConvSource source;
        source.channels = part->length(1);
        auto fused = mFused.find(root(part));
        if (fused != mFused.end()) {
          source.input = static_cast<int>(inputs.size());
          inputs.push_back(fused->second.raw);
          source.coefficients = static_cast<int>(inputs.size());
          inputs.push_back(fused->second.coefficients);
          source.relu = fused->second.relu;
          source.slope = fused->second.slope;
        } else {
          source.input = static_cast<int>(inputs.size());
          inputs.push_back(part);
        }
        plan.fusion.sources.push_back(source);
      }
      cmd.inputs = inputs;
    }
    auto statistics = mStatistics.find(index);
    if (statistics != mStatistics.end()) cmd.outputs.push_back(statistics->second);
    cmd.execution.reset(createCPUConvolution(plan.params, plan.fusion, mBackend));
    if (cmd.execution) cmd.backend = mBackend;
  }

  CPUBackend* mBackend;
  CommandList& mList;
  const std::map<const Command*, InstanceNormSettings>& mNorms;
  std::map<const Tensor*, const Tensor*> mAliasOf;
  std::set<const Tensor*> mKept;
  std::map<const Tensor*, std::vector<std::pair<size_t, size_t>>> mReaders;
  std::map<const Tensor*, size_t> mProducer;
  std::map<size_t, ConvPlan> mConvs;
  std::set<size_t> mConcats;
  std::map<const Tensor*, size_t> mConcatOf;
  std::map<const Tensor*, FusedNorm> mFused;
  std::map<size_t, Tensor*> mStatistics;
};

}  // namespace

void fuseIntoConvolutions(CPUBackend* backend, CommandList& list,
                          const std::map<const Command*, InstanceNormSettings>& norms) {
  FusionPass(backend, list, norms).run();
}

}  // namespace MNN
