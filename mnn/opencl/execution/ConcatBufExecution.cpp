// Concat along any axis of channel-first or packed storage.
#include <algorithm>
#include <numeric>

#include "mnn/core/OpTypes.hpp"
#include "mnn/opencl/OpenCLExecution.hpp"
#include "mnn/opencl/OpenCLExecutions.hpp"
#include "mnn/opencl/execution/BufferLayout.hpp"
#include "mnn_model_generated.h"

namespace MNN {
namespace OpenCL {

namespace {

// Extents of a tensor's storage, outermost first: the shape itself for channel-first storage;
// [N, ceil(C/4), rest..., 4] for packed storage (the channel axis counts blocks).
std::vector<int64_t> storageExtents(const Tensor* t) {
  std::vector<int64_t> extents;
  for (int v : t->shape()) extents.push_back(v);
  if (BufferLayout(t).packed) {
    extents[1] = (extents[1] + 3) / 4;
    extents.push_back(4);
  }
  return extents;
}

// Concatenation as row copies: with the axis a of the storage, each input contributes rows of
// prod(extents[a..]) elements to output rows of the output's prod(extents[a..]), for
// prod(extents[..a]) rows. Packed storage along channels needs every input but the last to fill
// whole blocks.
class ConcatBufExecution : public CommonExecution {
 public:
  ConcatBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                     Backend* backend)
      : CommonExecution(backend, op) {
    mValid = !inputs.empty() && outputs.size() == 1 && op->main_as_Axis() != nullptr &&
             outputs[0]->getType() == halide_type_of<float>() && supported(inputs, outputs[0]);
  }

  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!supported(inputs, outputs[0])) return NOT_SUPPORT;
    const int axis = axisOf(outputs[0]);
    const std::vector<int64_t> out = storageExtents(outputs[0]);
    const int64_t rows = std::accumulate(out.begin(), out.begin() + axis, int64_t(1), std::multiplies<int64_t>());
    const int64_t outputRow = std::accumulate(out.begin() + axis, out.end(), int64_t(1), std::multiplies<int64_t>());
    if (!fitsInt(rows) || !fitsInt(outputRow) || !fitsInt(rows * outputRow)) return NOT_SUPPORT;
    OpenCLBackend* cl = openCLBackend();
    mUnits.clear();
    int64_t offset = 0;
    for (Tensor* input : inputs) {
      const std::vector<int64_t> in = storageExtents(input);
      const int64_t inputRow = std::accumulate(in.begin() + axis, in.end(), int64_t(1), std::multiplies<int64_t>());
      if (inputRow != 0 && rows != 0) {
        Unit unit;
        unit.kernel = cl->getOpenCLRuntime()->buildKernel("unary_buf", "concat_rows_buf", {}, cl->getPrecision(),
                                                          input, outputs[0]);
        if (!unit.kernel) return NOT_SUPPORT;
        const std::vector<uint32_t> gws = {static_cast<uint32_t>(inputRow), static_cast<uint32_t>(rows)};
        encodeUnit2D(unit, "unary_buf", gws, "setArg ConcatBufExecution", [&](cl::Kernel& k) {
          cl_int ret = CL_SUCCESS;
          ret |= k.setArg(0, static_cast<int>(gws[0]));
          ret |= k.setArg(1, static_cast<int>(gws[1]));
          ret |= k.setArg(2, openCLBuffer(input));
          ret |= k.setArg(3, openCLBuffer(outputs[0]));
          ret |= k.setArg(4, static_cast<int>(inputRow));
          ret |= k.setArg(5, static_cast<int>(outputRow));
          ret |= k.setArg(6, static_cast<int>(offset));
          return ret;
        });
        mUnits.push_back(unit);
      }
      offset += inputRow;
    }
    return NO_ERROR;
  }

 private:
  int axisOf(const Tensor* output) const {
    int axis = mOp->main_as_Axis()->axis();
    if (axis < 0) axis += output->dimensions();
    return axis;
  }

  bool supported(const std::vector<Tensor*>& inputs, const Tensor* output) const {
    const int axis = axisOf(output);
    if (axis < 0 || axis >= output->dimensions()) return false;
    const bool packed = BufferLayout(output).packed;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Tensor* in = inputs[i];
      if (in->getType() != halide_type_of<float>() || BufferLayout(in).packed != packed) return false;
      if (in->dimensions() != output->dimensions()) return false;
      if (packed && axis == 1 && i + 1 < inputs.size() && in->length(1) % 4 != 0) return false;
    }
    return true;
  }
};

}  // namespace

void registerConcatBufExecution() { addCreatorForBothMemories<ConcatBufExecution>(OpType_Concat); }

}  // namespace OpenCL
}  // namespace MNN
