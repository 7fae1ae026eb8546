// The CPU backend's graph pass:
//  1. fuses the instance normalisation chain that converters write for InstanceNorm3d
//     (Reshape [N,C,-1] -> LayerNorm over the last axis -> Reshape back -> Scale -> ReLU, with
//     format conversions in between) into one command;
//  2. drops commands whose results nobody reads (the Shape feeding a fused chain);
//  3. picks storage formats: convolutions write the packed channel layout of the convolution
//     library, element-wise commands keep their input's format, ConvertTensor becomes an alias
//     of its input (no copy), and a copy into plain storage is made only where a command needs
//     one;
//  4. runs element-wise commands in place when their input is read by nobody after them.
#include <algorithm>
#include <map>
#include <set>

#include "mnn/core/OpBuilder.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUInstanceNorm.hpp"
#include "mnn/cpu/CPUOps.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

using CommandPtr = std::shared_ptr<Command>;

std::map<const Tensor*, std::vector<size_t>> consumersOf(const std::vector<CommandPtr>& commands,
                                                         const std::vector<bool>& removed) {
  std::map<const Tensor*, std::vector<size_t>> consumers;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (removed[i]) continue;
    for (const Tensor* in : commands[i]->inputs) consumers[in].push_back(i);
  }
  return consumers;
}

class ChainFuser {
 public:
  ChainFuser(CPUBackend* backend, CommandList& list) : mBackend(backend), mList(list) {}

  void run() {
    auto& cmds = mList.commands;
    mRemoved.assign(cmds.size(), false);
    mConsumers = consumersOf(cmds, mRemoved);
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (!mRemoved[i]) tryFuse(i);
    }
    removeDead();
    std::vector<CommandPtr> kept;
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (!mRemoved[i]) kept.push_back(cmds[i]);
    }
    cmds.swap(kept);
  }

 private:
  // The only reader of t (a command index), or -1 when t has another reader or is kept.
  long soleReader(const Tensor* t) const {
    if (mList.isProtected(t)) return -1;
    auto it = mConsumers.find(t);
    if (it == mConsumers.end() || it->second.size() != 1) return -1;
    return static_cast<long>(it->second.front());
  }

  // Follows format conversions from t; returns the reader after them (or -1).
  long skipConverts(const Tensor*& t, std::vector<size_t>& chain) const {
    long next = soleReader(t);
    while (next >= 0 && mList.commands[static_cast<size_t>(next)]->type == OpType_ConvertTensor) {
      chain.push_back(static_cast<size_t>(next));
      t = mList.commands[static_cast<size_t>(next)]->outputs[0];
      next = soleReader(t);
    }
    return next;
  }

  void tryFuse(size_t first) {
    auto& cmds = mList.commands;
    const Command& flatten = *cmds[first];
    if (flatten.type != OpType_Reshape || flatten.inputs.size() != 1) return;
    Tensor* x = flatten.inputs[0];
    const std::vector<int> xs = x->shape();
    const std::vector<int> fs = flatten.outputs[0]->shape();
    if (xs.size() < 3 || fs.size() != 3 || fs[0] != xs[0] || fs[1] != xs[1]) return;
    std::vector<size_t> chain = {first};
    const Tensor* t = flatten.outputs[0];

    long next = skipConverts(t, chain);
    if (next < 0) return;
    const Command& norm = *cmds[static_cast<size_t>(next)];
    if (norm.type != OpType_LayerNorm) return;
    const LayerNorm* ln = norm.op->main_as_LayerNorm();
    if (ln == nullptr || ln->axis()->size() != 1 || ln->group() != 1 || ln->useRMSNorm() ||
        (ln->gamma() != nullptr && ln->gamma()->size() != 0)) {
      return;
    }
    chain.push_back(static_cast<size_t>(next));
    t = norm.outputs[0];

    next = skipConverts(t, chain);
    if (next < 0) return;
    const Command& back = *cmds[static_cast<size_t>(next)];
    if (back.type != OpType_Reshape || back.inputs[0] != t || back.outputs[0]->shape() != xs) return;
    chain.push_back(static_cast<size_t>(next));
    t = back.outputs[0];

    InstanceNormSettings settings;
    settings.epsilon = ln->epsilon();
    std::vector<size_t> tail;
    const Tensor* end = t;
    next = skipConverts(t, tail);
    if (next >= 0 && cmds[static_cast<size_t>(next)]->type == OpType_Scale) {
      const Scale* scale = cmds[static_cast<size_t>(next)]->op->main_as_Scale();
      if (static_cast<int>(scale->scaleData()->size()) == xs[1]) {
        settings.gamma.assign(scale->scaleData()->begin(), scale->scaleData()->end());
        if (scale->biasData() != nullptr && scale->biasData()->size() == scale->scaleData()->size()) {
          settings.beta.assign(scale->biasData()->begin(), scale->biasData()->end());
        }
        tail.push_back(static_cast<size_t>(next));
        chain.insert(chain.end(), tail.begin(), tail.end());
        t = cmds[static_cast<size_t>(next)]->outputs[0];
        end = t;
        tail.clear();
        next = skipConverts(t, tail);
        if (next >= 0 && cmds[static_cast<size_t>(next)]->type == OpType_ReLU) {
          const Relu* relu = cmds[static_cast<size_t>(next)]->op->main_as_Relu();
          settings.relu = true;
          settings.slope = relu != nullptr ? relu->slope() : 0.0f;
          tail.push_back(static_cast<size_t>(next));
          chain.insert(chain.end(), tail.begin(), tail.end());
          end = cmds[static_cast<size_t>(next)]->outputs[0];
        }
      }
    }

    auto fused = std::make_shared<Command>();
    fused->type = OpType_InstanceNorm;
    fused->name = norm.name;
    fused->inputs = {x};
    fused->outputs = {const_cast<Tensor*>(end)};
    fused->execution.reset(createInstanceNorm(mBackend, settings));
    fused->backend = mBackend;
    fused->flops = 8.0 * static_cast<double>(x->elementSize());
    for (size_t index : chain) mRemoved[index] = true;
    mRemoved[first] = false;
    cmds[first] = fused;
    mConsumers = consumersOf(cmds, mRemoved);
  }

  void removeDead() {
    auto& cmds = mList.commands;
    std::map<const Tensor*, int> uses;
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (mRemoved[i]) continue;
      for (const Tensor* in : cmds[i]->inputs) ++uses[in];
    }
    for (size_t i = cmds.size(); i-- > 0;) {
      if (mRemoved[i]) continue;
      bool dead = true;
      for (const Tensor* out : cmds[i]->outputs) dead = dead && uses[out] == 0 && !mList.isProtected(out);
      if (!dead) continue;
      mRemoved[i] = true;
      for (const Tensor* in : cmds[i]->inputs) --uses[in];
    }
  }

  CPUBackend* mBackend;
  CommandList& mList;
  std::vector<bool> mRemoved;
  std::map<const Tensor*, std::vector<size_t>> mConsumers;
};

bool isPacked(const Tensor* t) { return t->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4; }

void setPacked(Tensor* t, bool packed, int pack) {
  auto* des = t->describe();
  des->dimensionFormat = packed ? MNN_DATA_FORMAT_NC4HW4 : MNN_DATA_FORMAT_NCHW;
  des->pack = pack;
}

bool isConstant(const Tensor* t) { return t->describe()->usage == Tensor::InsideDescribe::CONSTANT; }

// Groups of tensors that share storage, with the last command that reads any member and
// whether any member is kept by the session.
class StorageGroups {
 public:
  const Tensor* find(const Tensor* t) {
    auto it = mParent.find(t);
    if (it == mParent.end() || it->second == t) return t;
    const Tensor* root = find(it->second);
    mParent[t] = root;
    return root;
  }
  void join(const Tensor* alias, const Tensor* base) {
    const Tensor* a = find(alias);
    const Tensor* b = find(base);
    if (a == b) return;
    mParent[a] = b;
    mLast[b] = std::max(last(b), last(a));
    mKept[b] = kept(b) || kept(a);
  }
  long last(const Tensor* root) const {
    auto it = mLast.find(root);
    return it == mLast.end() ? -1 : it->second;
  }
  bool kept(const Tensor* root) const {
    auto it = mKept.find(root);
    return it != mKept.end() && it->second;
  }
  void read(const Tensor* t, long index) {
    const Tensor* r = find(t);
    mLast[r] = std::max(last(r), index);
  }
  void keep(const Tensor* t) { mKept[find(t)] = true; }

 private:
  std::map<const Tensor*, const Tensor*> mParent;
  std::map<const Tensor*, long> mLast;
  std::map<const Tensor*, bool> mKept;
};

}  // namespace

ErrorCode optimizeCPUGraph(CPUBackend* backend, CommandList& list) {
  ChainFuser(backend, list).run();

  const int pack = backend->pack();
  std::vector<CommandPtr> ordered;
  std::map<const Tensor*, Tensor*> plainCopies;
  auto plainOf = [&](Tensor* t) -> Tensor* {
    if (!isPacked(t)) return t;
    auto it = plainCopies.find(t);
    if (it != plainCopies.end()) return it->second;
    auto copy = std::make_unique<Tensor>(0, Tensor::CAFFE);
    copy->setType(t->getType());
    TensorUtils::setShape(copy.get(), t->shape());
    copy->describe()->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
    copy->describe()->backend = backend;
    copy->describe()->name = t->describe()->name + "__plain";
    Tensor* raw = copy.get();
    list.extraTensors.push_back(std::move(copy));
    ordered.push_back(makeCommand(OpType_LayoutConvert, raw->describe()->name, {t}, {raw}));
    plainCopies[t] = raw;
    return raw;
  };

  for (auto& cmd : list.commands) {
    switch (cmd->type) {
      case OpType_ConvertTensor: {
        Tensor* in = cmd->inputs[0];
        Tensor* out = cmd->outputs[0];
        if (isConstant(in)) break;
        setPacked(out, isPacked(in), pack);
        list.aliases.emplace_back(out, in);
        continue;  // no copy: the output is the input's storage
      }
      case OpType_Convolution3D:
      case OpType_ConvTranspose3D:
        setPacked(cmd->outputs[0], cmd->outputs[0]->dimensions() == 5, pack);
        ordered.push_back(cmd);
        continue;
      case OpType_InstanceNorm:
      case OpType_Scale:
      case OpType_ReLU:
        setPacked(cmd->outputs[0], isPacked(cmd->inputs[0]), pack);
        ordered.push_back(cmd);
        continue;
      case OpType_Concat: {
        const int rank = cmd->outputs[0]->dimensions();
        int axis = cmd->op->main_as_Axis()->axis();
        if (axis < 0) axis += rank;
        bool packed = axis == 1;
        for (size_t k = 0; k < cmd->inputs.size(); ++k) {
          packed = packed && isPacked(cmd->inputs[k]) &&
                   (k + 1 == cmd->inputs.size() || cmd->inputs[k]->length(1) % pack == 0);
        }
        if (!packed) {
          for (Tensor*& in : cmd->inputs) in = plainOf(in);
        }
        setPacked(cmd->outputs[0], packed, pack);
        ordered.push_back(cmd);
        continue;
      }
      case OpType_Shape:
        ordered.push_back(cmd);
        continue;
      default:
        break;
    }
    for (Tensor*& in : cmd->inputs) in = plainOf(in);
    for (Tensor* out : cmd->outputs) {
      if (!isConstant(out)) setPacked(out, false, pack);
    }
    ordered.push_back(cmd);
  }
  list.commands.swap(ordered);

  // In place: an element-wise command whose input group nobody reads afterwards writes over it.
  StorageGroups groups;
  for (auto& pair : list.aliases) groups.join(pair.first, pair.second);
  for (size_t i = 0; i < list.commands.size(); ++i) {
    for (const Tensor* in : list.commands[i]->inputs) groups.read(in, static_cast<long>(i));
  }
  for (const Tensor* t : list.protectedTensors) groups.keep(t);
  for (size_t i = 0; i < list.commands.size(); ++i) {
    Command& cmd = *list.commands[i];
    if (cmd.type != OpType_InstanceNorm && cmd.type != OpType_Scale && cmd.type != OpType_ReLU) continue;
    const Tensor* in = cmd.inputs[0];
    const Tensor* root = groups.find(in);
    if (isConstant(root) || groups.kept(root) || groups.last(root) != static_cast<long>(i)) continue;
    if (isPacked(in) != isPacked(cmd.outputs[0])) continue;
    list.aliases.emplace_back(cmd.outputs[0], in);
    groups.join(cmd.outputs[0], in);
  }
  return NO_ERROR;
}

}  // namespace MNN
