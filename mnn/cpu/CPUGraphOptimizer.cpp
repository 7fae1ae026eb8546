// The CPU backend's graph pass:
//  1. fuses the instance normalisation chain that converters write for InstanceNorm3d
//     (Reshape [N,C,-1] -> LayerNorm over the last axis -> Reshape back -> Scale -> ReLU, with
//     format conversions in between) into one command;
//  2. drops commands whose results nobody reads (the Shape feeding a fused chain);
//  3. picks storage formats: convolutions write channels-last storage (packed channels with one
//     block of all channels, the layout the convolution library is fastest on for any channel
//     count), element-wise commands keep their input's format, concatenation along channels
//     stays channels-last, ConvertTensor becomes an alias of its input (no copy), and a copy
//     into plain storage is made only where a command needs one;
//  4. lets the backend's own convolutions take over what is cheap to do while they read or
//     write (CPUFusionPass.cpp): normalisation statistics, the normalisation's affine and
//     activation, concatenation along channels;
//  5. runs element-wise commands in place when their input is read by nobody after them.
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
  ChainFuser(CommandList& list, std::map<const Command*, InstanceNormSettings>& norms) : mList(list), mNorms(norms) {}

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

    // After the normalisation, in either order around the reshape back: the per-channel affine
    // (Scale) and then the activation (ReLU). Converters place them before or after the
    // reshape; on [N, C, S] and [N, C, D, H, W] alike they act along the channel axis.
    InstanceNormSettings settings;
    settings.epsilon = ln->epsilon();
    bool reshaped = false;
    bool scaled = false;
    const Tensor* end = nullptr;
    for (;;) {
      std::vector<size_t> converts;
      const Tensor* probe = t;
      next = skipConverts(probe, converts);
      if (next < 0) break;
      const Command& c = *cmds[static_cast<size_t>(next)];
      if (c.inputs.empty() || c.inputs[0] != probe) break;
      if (c.type == OpType_Reshape && !reshaped && c.outputs[0]->shape() == xs) {
        reshaped = true;
      } else if (c.type == OpType_Scale && !scaled && !settings.relu &&
                 static_cast<int>(c.op->main_as_Scale()->scaleData()->size()) == xs[1]) {
        const Scale* scale = c.op->main_as_Scale();
        settings.gamma.assign(scale->scaleData()->begin(), scale->scaleData()->end());
        if (scale->biasData() != nullptr && scale->biasData()->size() == scale->scaleData()->size()) {
          settings.beta.assign(scale->biasData()->begin(), scale->biasData()->end());
        }
        scaled = true;
      } else if (c.type == OpType_ReLU && !settings.relu) {
        const Relu* relu = c.op->main_as_Relu();
        settings.relu = true;
        settings.slope = relu != nullptr ? relu->slope() : 0.0f;
      } else {
        break;
      }
      chain.insert(chain.end(), converts.begin(), converts.end());
      chain.push_back(static_cast<size_t>(next));
      t = c.outputs[0];
      if (reshaped) end = t;
      // Past the reshape back, a tensor the session keeps ends the chain.
      if (reshaped && mList.isProtected(t)) break;
    }
    if (!reshaped || end == nullptr) return;
    // Commands after the last shape-preserving point are left out of the chain again.
    while (!chain.empty() && cmds[chain.back()]->outputs[0] != end) chain.pop_back();

    auto fused = std::make_shared<Command>();
    fused->type = OpType_InstanceNorm;
    fused->name = norm.name;
    fused->inputs = {x};
    fused->outputs = {const_cast<Tensor*>(end)};
    mNorms[fused.get()] = settings;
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

  CommandList& mList;
  std::map<const Command*, InstanceNormSettings>& mNorms;
  std::vector<bool> mRemoved;
  std::map<const Tensor*, std::vector<size_t>> mConsumers;
};

bool isPacked(const Tensor* t) { return t->describe()->dimensionFormat == MNN_DATA_FORMAT_NC4HW4; }

void setPacked(Tensor* t, bool packed, int pack) {
  auto* des = t->describe();
  des->dimensionFormat = packed ? MNN_DATA_FORMAT_NC4HW4 : MNN_DATA_FORMAT_NCHW;
  des->pack = pack;
}

// Channels-last storage of a channel-first tensor: one block holding all its channels.
void setChannelsLast(Tensor* t) { setPacked(t, true, std::max(1, t->length(1))); }

bool isChannelsLast(const Tensor* t) { return isPacked(t) && t->describe()->pack == t->length(1); }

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
  std::map<const Command*, InstanceNormSettings> norms;
  ChainFuser(list, norms).run();

  std::vector<CommandPtr> ordered;
  // Copies of a tensor in another storage format, made once and shared by its readers.
  std::map<std::pair<const Tensor*, bool>, Tensor*> copies;
  auto convertedOf = [&](Tensor* t, bool channelsLast) -> Tensor* {
    if (channelsLast ? isChannelsLast(t) : !isPacked(t)) return t;
    auto key = std::make_pair(static_cast<const Tensor*>(t), channelsLast);
    auto it = copies.find(key);
    if (it != copies.end()) return it->second;
    auto copy = std::make_unique<Tensor>(0, Tensor::CAFFE);
    copy->setType(t->getType());
    TensorUtils::setShape(copy.get(), t->shape());
    copy->describe()->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
    copy->describe()->backend = backend;
    copy->describe()->name = t->describe()->name + (channelsLast ? "__channels_last" : "__plain");
    if (channelsLast) {
      setChannelsLast(copy.get());
    } else {
      setPacked(copy.get(), false, 1);
    }
    Tensor* raw = copy.get();
    list.extraTensors.push_back(std::move(copy));
    ordered.push_back(makeCommand(OpType_LayoutConvert, raw->describe()->name, {t}, {raw}));
    copies[key] = raw;
    return raw;
  };
  auto plainOf = [&](Tensor* t) { return convertedOf(t, false); };

  for (auto& cmd : list.commands) {
    switch (cmd->type) {
      case OpType_ConvertTensor: {
        Tensor* in = cmd->inputs[0];
        Tensor* out = cmd->outputs[0];
        if (isConstant(in)) break;
        setPacked(out, isPacked(in), in->describe()->pack);
        list.aliases.emplace_back(out, in);
        continue;  // no copy: the output is the input's storage
      }
      case OpType_Convolution3D:
      case OpType_ConvTranspose3D:
        // The library's fast kernels read channels-last storage (one channel: plain is the same).
        if (cmd->inputs[0]->dimensions() == 5 && cmd->inputs[0]->length(1) > 1) {
          cmd->inputs[0] = convertedOf(cmd->inputs[0], true);
        }
        if (cmd->outputs[0]->dimensions() == 5) {
          setChannelsLast(cmd->outputs[0]);
        } else {
          setPacked(cmd->outputs[0], false, 1);
        }
        ordered.push_back(cmd);
        continue;
      case OpType_InstanceNorm:
      case OpType_Scale:
      case OpType_ReLU:
        setPacked(cmd->outputs[0], isPacked(cmd->inputs[0]), cmd->inputs[0]->describe()->pack);
        ordered.push_back(cmd);
        continue;
      case OpType_Concat: {
        const int rank = cmd->outputs[0]->dimensions();
        int axis = cmd->op->main_as_Axis()->axis();
        if (axis < 0) axis += rank;
        bool channelsLast = axis == 1;
        for (const Tensor* in : cmd->inputs) channelsLast = channelsLast && isChannelsLast(in);
        if (!channelsLast) {
          for (Tensor*& in : cmd->inputs) in = plainOf(in);
          setPacked(cmd->outputs[0], false, 1);
        } else {
          setChannelsLast(cmd->outputs[0]);
        }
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
      if (!isConstant(out)) setPacked(out, false, 1);
    }
    ordered.push_back(cmd);
  }
  list.commands.swap(ordered);

  fuseIntoConvolutions(backend, list, norms);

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
    if (isPacked(in) != isPacked(cmd.outputs[0]) || in->describe()->pack != cmd.outputs[0]->describe()->pack) continue;
    list.aliases.emplace_back(cmd.outputs[0], in);
    groups.join(cmd.outputs[0], in);
  }
  return NO_ERROR;
}

}  // namespace MNN
