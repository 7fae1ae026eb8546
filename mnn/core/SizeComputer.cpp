/*
 * Registers one shape computer per supported operator type in a static map keyed by operator type,
 * which search looks up. Each computer first checks parameters in onCheckStatic, using only the
 * input and output counts. At resize, onComputeSize derives the output extents and element type
 * from the input tensors, and onComputeFlops gives an estimate of the work. Every check reports
 * through fail, which fills an optional message and returns false, so the first failed check ends
 * the call. init must run before search can find anything; until then search returns null for
 * every type.
 */
#include "mnn/core/SizeComputer.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn_model_generated.h"

namespace MNN {

namespace {

// Largest rank accepted for inputs, reshape targets and layer-norm axis lists. The error texts
// spell out the number 8, so they must change along with this constant.
constexpr int kMaxRank = 8;

// Always returns false, so checks can end with return fail(...). error may be null, as when
// onComputeFlops reruns a resolver and wants no message.
bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Passes only an exact count. For example, got 2 and want 1 give the message "has 2 inputs,
// expected 1".
bool countIs(size_t got, size_t want, const char* what, std::string* error) {
  if (got == want) return true;
  return fail(error, "has " + std::to_string(got) + " " + what + ", expected " + std::to_string(want));
}

bool isFloat(const Tensor* tensor) { return tensor->getType() == halide_type_of<float>(); }

// Rejects the first input whose element type is not 32-bit float and names its index; an empty
// list passes.
bool requireFloat(const std::vector<Tensor*>& inputs, std::string* error) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!isFloat(inputs[i])) return fail(error, "input " + std::to_string(i) + " is not float32");
  }
  return true;
}

void setOutput(Tensor* out, const std::vector<int>& shape, halide_type_t type) {
  out->setType(type);
  TensorUtils::setShape(out, shape);
}

// Only detects overflow of the element product; the count itself is thrown away.
bool checkCount(const std::vector<int>& shape, std::string* error) {
  int64_t count = 0;
  if (!TensorUtils::elementCount(shape, &count)) return fail(error, "output is too large");
  return true;
}

// A function-local static, so the map is built on first use whatever the order of static
// initialisation across files. Entries are shared_ptr, and search hands out raw pointers into
// them.
std::map<int, std::shared_ptr<SizeComputer>>& registry() {
  static std::map<int, std::shared_ptr<SizeComputer>> computers;
  return computers;
}

// Checks a graph input: no inputs, one output, at most 8 declared extents, each at least -1. Only
// the dtype and dformat values tested below are refused; any other format value is accepted.
class InputSize : public SizeComputer {
 public:
  bool onCheckStatic(const Op* op, size_t ni, size_t no, std::string* error) const override {
    if (!countIs(ni, 0, "inputs", error) || !countIs(no, 1, "outputs", error)) return false;
    const Input* input = op->main_as_Input();
    if (input == nullptr) return fail(error, "missing its Input parameters");
    if (input->dims() == nullptr) return fail(error, "declares no dimensions");
    if (input->dims()->size() > kMaxRank) return fail(error, "has more than 8 dimensions");
    for (int v : *input->dims()) {
      if (v < -1) return fail(error, "has the invalid extent " + std::to_string(v));
    }
    if (input->dtype() != 1) {
      return fail(error, "has data type " + std::to_string(input->dtype()) + "; only float32 (1) is supported");
    }
    if (input->dformat() == 1 || input->dformat() == 3) {
      return fail(error, "is channel-last; only channel-first inputs are supported");
    }
    return true;
  }
  bool onComputeSize(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs,
                     std::string* error) const override {
    // The session sets the input's shape; here it is only checked.
    for (int v : outputs[0]->shape()) {
      // By now every extent must be positive, so a declared -1 that was never replaced, or a zero,
      // ends the resize here. A rank-0 input passes this loop.
      if (v <= 0) return fail(error, "input extents are not set (resize the input tensor)");
    }
    return checkCount(outputs[0]->shape(), error);
  }
};

// Format conversion keeps the input's shape and element type. source and dest must lie in 0..4,
// and the conversion reports zero flops.
class ConvertSize : public SizeComputer {
 public:
  bool onCheckStatic(const Op* op, size_t ni, size_t no, std::string* error) const override {
    if (!countIs(ni, 1, "inputs", error) || !countIs(no, 1, "outputs", error)) return false;
    const TensorConvertInfo* info = op->main_as_TensorConvertInfo();
    if (info == nullptr) return fail(error, "missing its TensorConvertInfo parameters");
    if (info->source() < 0 || info->source() > 4 || info->dest() < 0 || info->dest() > 4) {
      return fail(error, "names an unknown data format");
    }
    return true;
  }
  bool onComputeSize(const Op*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     std::string*) const override {
    setOutput(outputs[0], inputs[0]->shape(), inputs[0]->getType());
    return true;
  }
  double onComputeFlops(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&) const override {
    return 0.0;
  }
};

// Serves both 3-D convolution and its transpose, chosen by the flag. Weights come from the
// operator, so exactly one tensor input is accepted.
class Conv3DSize : public SizeComputer {
 public:
  explicit Conv3DSize(bool transposed) : mTransposed(transposed) {}
  bool onCheckStatic(const Op* op, size_t ni, size_t no, std::string* error) const override {
    if (ni != 1) {
      return fail(error, "has " + std::to_string(ni) + " inputs; only one (weights in the operator) is supported");
    }
    if (!countIs(no, 1, "outputs", error)) return false;
    return checkConv3DStatic(op, mTransposed, error);
  }
  bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     std::string* error) const override {
    if (!requireFloat(inputs, error)) return false;
    Conv3DParams params;
    std::vector<int> shape;
    // resolveConv3D derives the parameters and the output extents from the input shape, and its
    // failure message passes through unchanged.
    if (!resolveConv3D(op, mTransposed, inputs[0]->shape(), &params, &shape, error)) return false;
    if (!checkCount(shape, error)) return false;
    setOutput(outputs[0], shape, halide_type_of<float>());
    return true;
  }
  double onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                        const std::vector<Tensor*>& outputs) const override {
    Conv3DParams p;
    std::vector<int> shape;
    // Reruns the resolver with a null error, so a resolve failure counts as zero flops rather than
    // producing a message.
    if (!resolveConv3D(op, mTransposed, inputs[0]->shape(), &p, &shape, nullptr)) return 0.0;
    // A plain convolution counts work per output voxel, a transposed one per input voxel. voxels
    // is the element count divided by channels: an output [1,16,8,8,8] gives 8192/16 = 512. With 4
    // input channels and a 3x3x3 kernel, the result is 2*512*4*16*27 = 1769472.
    const Tensor* spatialOf = mTransposed ? inputs[0] : outputs[0];
    const double voxels = static_cast<double>(spatialOf->elementSize()) / spatialOf->length(1);
    return 2.0 * voxels * p.inputChannels * p.outputChannels * static_cast<double>(p.kernelVolume());
  }

 private:
  bool mTransposed;
};

// With one input, the target comes from the operator. With two, it comes from an int32 list tensor
// that must be constant and already hold host data at resize, as ShapeSize's output does.
class ReshapeSize : public SizeComputer {
 public:
  bool onCheckStatic(const Op* op, size_t ni, size_t no, std::string* error) const override {
    if (ni != 1 && ni != 2) return fail(error, "has " + std::to_string(ni) + " inputs, expected 1 or 2");
    if (!countIs(no, 1, "outputs", error)) return false;
    const Reshape* reshape = op->main_as_Reshape();
    // With two inputs the target is only known at resize, so only the single-input case validates
    // it here.
    if (ni == 1) {
      if (reshape == nullptr || reshape->dims() == nullptr) return fail(error, "has no target dimensions");
      return checkDims(std::vector<int>(reshape->dims()->begin(), reshape->dims()->end()), error);
    }
    return true;
  }
  bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     std::string* error) const override {
    std::vector<int> dims;
    if (inputs.size() == 2) {
      const Tensor* shape = inputs[1];
      if (shape->getType() != halide_type_of<int32_t>()) return fail(error, "shape input is not int32");
      if (shape->describe()->usage != Tensor::InsideDescribe::CONSTANT || shape->host<int32_t>() == nullptr) {
        return fail(error, "shape input is not known before the run");
      }
      if (shape->dimensions() != 1) return fail(error, "shape input is not a list");
      // Takes length(0) values from the shape tensor's host buffer.
      dims.assign(shape->host<int32_t>(), shape->host<int32_t>() + shape->length(0));
    } else {
      dims.assign(op->main_as_Reshape()->dims()->begin(), op->main_as_Reshape()->dims()->end());
    }
    if (!checkDims(dims, error)) return false;
    const std::vector<int> in = inputs[0]->shape();
    int64_t total = 0;
    if (!TensorUtils::elementCount(in, &total)) return fail(error, "input is too large");
    int64_t known = 1;
    int inferred = -1;
    // A 0 copies the input extent at the same position, and -1 marks the one extent to infer;
    // every other extent is multiplied into known. Example: input [2,3,4] (24 elements) with
    // target [0,-1] gives dims[0]=2, known=2 and inferred=1, then 24/2 = 12 and output [2,12].
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] == 0) {
        if (i >= in.size()) return fail(error, "dimension " + std::to_string(i) + " copies an extent the input lacks");
        dims[i] = in[i];
      }
      if (dims[i] == -1) {
        inferred = static_cast<int>(i);
      } else {
        // Guards the int64 product against overflow. A 0 reaches this point only when copied from
        // a zero input extent, and skipping it avoids dividing by zero.
        if (dims[i] != 0 && known > std::numeric_limits<int64_t>::max() / dims[i]) return fail(error, "target too large");
        known *= dims[i];
      }
    }
    if (inferred >= 0) {
      // known is 0 when a copied input extent was 0, and then the -1 extent cannot be resolved.
      if (known == 0 || total % known != 0) {
        return fail(error, "cannot infer the -1 extent: " + std::to_string(total) + " elements do not divide by " +
                               std::to_string(known));
      }
      if (total / known > std::numeric_limits<int32_t>::max()) {
        return fail(error, "the -1 extent, " + std::to_string(total / known) + ", is too large");
      }
      dims[static_cast<size_t>(inferred)] = static_cast<int>(total / known);
    } else if (known != total) {
      return fail(error, "target holds " + std::to_string(known) + " elements, the input " + std::to_string(total));
    }
    setOutput(outputs[0], dims, inputs[0]->getType());
    return true;
  }
  double onComputeFlops(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&) const override {
    return 0.0;
  }

 private:
  // Target rules that need no input: at most 8 extents, none below -1, and at most one -1. Zeros
  // are left for onComputeSize to resolve against the input.
  static bool checkDims(const std::vector<int>& dims, std::string* error) {
    if (dims.size() > kMaxRank) return fail(error, "target has more than 8 dimensions");
    int free = 0;
    for (int v : dims) {
      if (v < -1) return fail(error, "target extent " + std::to_string(v) + " is invalid");
      if (v == -1) ++free;
    }
    if (free > 1) return fail(error, "target has more than one -1 extent");
    return true;
  }
};

// The output is a rank-1 int32 tensor listing the input's extents: input [1,3,224,224] gives shape
// [4] holding 1, 3, 224, 224.
class ShapeSize : public SizeComputer {
 public:
  bool onCheckStatic(const Op*, size_t ni, size_t no, std::string* error) const override {
    return countIs(ni, 1, "inputs", error) && countIs(no, 1, "outputs", error);
  }
  bool onComputeSize(const Op*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     std::string* error) const override {
    // The extents are known now, so the content is too: it is filled here and kept constant.
    Tensor* out = outputs[0];
    const std::vector<int> in = inputs[0]->shape();
    setOutput(out, {static_cast<int>(in.size())}, halide_type_of<int32_t>());
    // Marked constant, host-resident, channel-first and owned by no backend, with its buffer
    // filled now. This lets a Reshape that takes it as its shape input pass its constant-on-host
    // check.
    auto* des = out->describe();
    des->usage = Tensor::InsideDescribe::CONSTANT;
    des->memoryType = Tensor::InsideDescribe::MEMORY_HOST;
    des->dimensionFormat = MNN_DATA_FORMAT_NCHW;
    des->backend = nullptr;
    if (!TensorUtils::allocHost(out)) return fail(error, "cannot allocate its output");
    // A rank-0 input gives an empty list, so nothing is copied.
    if (!in.empty()) std::memcpy(out->host<int32_t>(), in.data(), in.size() * sizeof(int32_t));
    return true;
  }
  double onComputeFlops(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&) const override {
    return 0.0;
  }
};

// Rules that need no input: 1 to 8 axes, no external weights, gamma and beta of equal length (both
// may be absent), a finite non-negative epsilon and a group of at least 1. When group exceeds 1,
// gamma and beta must be absent.
class LayerNormSize : public SizeComputer {
 public:
  bool onCheckStatic(const Op* op, size_t ni, size_t no, std::string* error) const override {
    if (!countIs(ni, 1, "inputs", error) || !countIs(no, 1, "outputs", error)) return false;
    const LayerNorm* norm = op->main_as_LayerNorm();
    if (norm == nullptr) return fail(error, "missing its LayerNorm parameters");
    if (norm->axis() == nullptr || norm->axis()->size() == 0 || norm->axis()->size() > kMaxRank) {
      return fail(error, "axis must list 1 to 8 axes");
    }
    if (norm->external() != nullptr && norm->external()->size() != 0) {
      return fail(error, "uses external weights, which are not supported");
    }
    const size_t g = norm->gamma() == nullptr ? 0 : norm->gamma()->size();
    const size_t b = norm->beta() == nullptr ? 0 : norm->beta()->size();
    if (g != b) return fail(error, "gamma has " + std::to_string(g) + " values but beta " + std::to_string(b));
    if (!std::isfinite(norm->epsilon()) || norm->epsilon() < 0.0f) return fail(error, "epsilon is not a finite value >= 0");
    if (norm->group() < 1) return fail(error, "group " + std::to_string(norm->group()) + " is invalid");
    if (norm->group() > 1 && g != 0) return fail(error, "gamma and beta with group > 1 are not supported");
    return true;
  }
  bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     std::string* error) const override {
    if (!requireFloat(inputs, error)) return false;
    const LayerNorm* norm = op->main_as_LayerNorm();
    const std::vector<int> in = inputs[0]->shape();
    const size_t axes = norm->axis()->size();
    if (axes > in.size()) {
      return fail(error, "normalises over " + std::to_string(axes) + " axes of a rank-" + std::to_string(in.size()) + " input");
    }
    // Only the number of axes is used: rows span the last axes extents, and their product inner
    // must equal the gamma length. Input [2,3,4] with two axes gives inner 12.
    int64_t inner = 1;
    for (size_t i = in.size() - axes; i < in.size(); ++i) inner *= in[i];
    if (norm->gamma() != nullptr && norm->gamma()->size() != 0 &&
        static_cast<int64_t>(norm->gamma()->size()) != inner) {
      return fail(error, "gamma has " + std::to_string(norm->gamma()->size()) + " values, rows hold " + std::to_string(inner));
    }
    // With groups, the extents after the first are multiplied and must divide by group. For
    // example, [2,6,4] with group 4 gives rest 24, which passes.
    if (norm->group() > 1) {
      if (in.empty()) return fail(error, "group needs a non-scalar input");
      int64_t rest = 1;
      for (size_t i = 1; i < in.size(); ++i) rest *= in[i];
      if (rest % norm->group() != 0) return fail(error, "group does not divide the row");
    }
    setOutput(outputs[0], in, inputs[0]->getType());
    return true;
  }
  // Estimated at five operations per input element.
  double onComputeFlops(const Op*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&) const override {
    return 5.0 * static_cast<double>(inputs[0]->elementSize());
  }
};

// Per-channel scale with optional bias of the same length. A nonzero declared channel count must
// match the scale length, and at resize input extent 1 must match it as well. Flops fall back to
// the default count.
class ScaleSize : public SizeComputer {
 public:
  bool onCheckStatic(const Op* op, size_t ni, size_t no, std::string* error) const override {
    if (!countIs(ni, 1, "inputs", error) || !countIs(no, 1, "outputs", error)) return false;
    const Scale* scale = op->main_as_Scale();
    if (scale == nullptr) return fail(error, "missing its Scale parameters");
    if (scale->external() != nullptr && scale->external()->size() != 0) {
      return fail(error, "uses external weights, which are not supported");
    }
    if (scale->scaleData() == nullptr || scale->scaleData()->size() == 0) return fail(error, "has no scale values");
    const size_t n = scale->scaleData()->size();
    if (scale->biasData() != nullptr && scale->biasData()->size() != 0 && scale->biasData()->size() != n) {
      return fail(error, "has " + std::to_string(n) + " scale values but " +
                             std::to_string(scale->biasData()->size()) + " bias values");
    }
    if (scale->channels() != 0 && static_cast<size_t>(scale->channels()) != n) {
      return fail(error, "declares " + std::to_string(scale->channels()) + " channels but has " +
                             std::to_string(n) + " scale values");
    }
    return true;
  }
  bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     std::string* error) const override {
    if (!requireFloat(inputs, error)) return false;
    const std::vector<int> in = inputs[0]->shape();
    const size_t n = op->main_as_Scale()->scaleData()->size();
    // Inputs below rank 2 have no channel extent and fail, reported as 0 channels.
    if (in.size() < 2 || static_cast<size_t>(in[1]) != n) {
      return fail(error, "input has " + std::to_string(in.size() < 2 ? 0 : in[1]) + " channels, the operator " +
                             std::to_string(n));
    }
    setOutput(outputs[0], in, inputs[0]->getType());
    return true;
  }
};

// Parameters are optional; when present, only the slope is checked, for being finite. Flops use
// the default count.
class ReluSize : public SizeComputer {
 public:
  bool onCheckStatic(const Op* op, size_t ni, size_t no, std::string* error) const override {
    if (!countIs(ni, 1, "inputs", error) || !countIs(no, 1, "outputs", error)) return false;
    const Relu* relu = op->main_as_Relu();
    if (relu != nullptr && !std::isfinite(relu->slope())) return fail(error, "slope is not finite");
    return true;
  }
  bool onComputeSize(const Op*, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     std::string* error) const override {
    if (!requireFloat(inputs, error)) return false;
    setOutput(outputs[0], inputs[0]->shape(), inputs[0]->getType());
    return true;
  }
};

// Joins inputs along one axis. Every input needs the first input's rank and extents except on the
// axis, where the extents are summed: [1,3,4] and [1,5,4] on axis 1 give [1,8,4]. A negative axis
// counts from the end, so -2 means the same here.
class ConcatSize : public SizeComputer {
 public:
  bool onCheckStatic(const Op* op, size_t ni, size_t no, std::string* error) const override {
    if (ni < 1) return fail(error, "has no inputs");
    if (!countIs(no, 1, "outputs", error)) return false;
    if (op->main_as_Axis() == nullptr) return fail(error, "missing its Axis parameters");
    return true;
  }
  bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                     std::string* error) const override {
    if (!requireFloat(inputs, error)) return false;
    std::vector<int> shape = inputs[0]->shape();
    const int rank = static_cast<int>(shape.size());
    int axis = op->main_as_Axis()->axis();
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return fail(error, "axis " + std::to_string(op->main_as_Axis()->axis()) + " is outside the rank " + std::to_string(rank));
    int64_t sum = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::vector<int> s = inputs[i]->shape();
      if (static_cast<int>(s.size()) != rank) return fail(error, "input " + std::to_string(i) + " has another rank");
      for (int d = 0; d < rank; ++d) {
        if (d != axis && s[static_cast<size_t>(d)] != shape[static_cast<size_t>(d)]) {
          return fail(error, "input " + std::to_string(i) + " differs in extent " + std::to_string(d) + " (" +
                                 std::to_string(s[static_cast<size_t>(d)]) + " vs " +
                                 std::to_string(shape[static_cast<size_t>(d)]) + ")");
        }
      }
      // Summed in int64 so the int32 limit check below can catch an overflow.
      sum += s[static_cast<size_t>(axis)];
    }
    if (sum > std::numeric_limits<int32_t>::max()) return fail(error, "output too large");
    shape[static_cast<size_t>(axis)] = static_cast<int>(sum);
    setOutput(outputs[0], shape, inputs[0]->getType());
    return checkCount(shape, error);
  }
  double onComputeFlops(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>&) const override {
    return 0.0;
  }
};

}  // namespace

// Default estimate for types that do not override it: one operation per output element, summed
// over all outputs.
double SizeComputer::onComputeFlops(const Op*, const std::vector<Tensor*>&,
                                    const std::vector<Tensor*>& outputs) const {
  double total = 0.0;
  for (const Tensor* t : outputs) total += static_cast<double>(t->elementSize());
  return total;
}

// Returns null for types never registered, and for every type before init has run.
const SizeComputer* SizeComputer::search(int type) {
  auto& map = registry();
  auto it = map.find(type);
  return it == map.end() ? nullptr : it->second.get();
}

// Assigns rather than inserts, so a second call replaces each computer with a new instance. The
// two 3-D convolution types share one class, told apart by the transposed flag.
void SizeComputer::init() {
  auto& map = registry();
  map[OpType_Input] = std::make_shared<InputSize>();
  map[OpType_ConvertTensor] = std::make_shared<ConvertSize>();
  map[OpType_Convolution3D] = std::make_shared<Conv3DSize>(false);
  map[OpType_ConvTranspose3D] = std::make_shared<Conv3DSize>(true);
  map[OpType_Reshape] = std::make_shared<ReshapeSize>();
  map[OpType_Shape] = std::make_shared<ShapeSize>();
  map[OpType_LayerNorm] = std::make_shared<LayerNormSize>();
  map[OpType_Scale] = std::make_shared<ScaleSize>();
  map[OpType_ReLU] = std::make_shared<ReluSize>();
  map[OpType_Concat] = std::make_shared<ConcatSize>();
}

}  // namespace MNN
