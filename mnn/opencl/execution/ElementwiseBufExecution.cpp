// Scale (y = x * scale[c] + bias[c]) and ReLU / leaky ReLU on channel-first or packed storage.
#include <cstring>

#include "mnn/core/OpTypes.hpp"
#include "mnn/opencl/OpenCLExecution.hpp"
#include "mnn/opencl/OpenCLExecutions.hpp"
#include "mnn/opencl/execution/BufferLayout.hpp"
#include "mnn_model_generated.h"

namespace MNN {
namespace OpenCL {

namespace {

// Requires a first input, exactly one output, float types and identical shapes; layout agreement
// is left to each encodeKernels.
bool floatTensors(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  if (inputs.empty() || outputs.size() != 1) return false;
  return inputs[0]->getType() == halide_type_of<float>() && outputs[0]->getType() == halide_type_of<float>() &&
         inputs[0]->shape() == outputs[0]->shape();
}

// Scale and bias are uploaded once at construction, and each encode builds a single 2D launch over
// voxels × rows.
class ScaleBufExecution : public CommonExecution {
 public:
  ScaleBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                    Backend* backend)
      : CommonExecution(backend, op) {
    const Scale* scale = op->main_as_Scale();
    // The channel axis (axis 1) must exist and match the scale count exactly, so every channel has
    // a factor.
    mValid = floatTensors(inputs, outputs) && inputs.size() == 1 && scale != nullptr && scale->scaleData() != nullptr &&
             inputs[0]->dimensions() >= 2 && static_cast<int64_t>(scale->scaleData()->size()) == inputs[0]->length(1);
    if (!mValid) return;
    const size_t channels = scale->scaleData()->size();
    // Pads to whole blocks of 4 with zeros, so the buffers cover every channel of the last packed
    // block; for example, 5 channels become 8, and entries 5..7 are zero.
    const size_t padded = (channels + 3) / 4 * 4;
    std::vector<float> s(padded, 0.0f), b(padded, 0.0f);
    std::copy(scale->scaleData()->begin(), scale->scaleData()->end(), s.begin());
    // A bias that is missing or of the wrong length stays all zero, which gives y = x * scale[c].
    if (scale->biasData() != nullptr && scale->biasData()->size() == channels) {
      std::copy(scale->biasData()->begin(), scale->biasData()->end(), b.begin());
    }
    // A failed upload of either buffer declines the execution.
    mValid = upload(s, &mScale) && upload(b, &mBias);
  }

  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const BufferLayout in(inputs[0]);
    // No layout conversion happens here, so input and output must be packed alike.
    if (in.packed != BufferLayout(outputs[0]).packed) return NOT_SUPPORT;
    // For N=2 and C=5, packed storage gives 2*2 = 4 block rows and plain storage gives 2*5 = 10
    // channel rows.
    const int64_t rows = in.batch * (in.packed ? in.blocks : in.channels);
    // The factor 4 bounds the lanes of a packed block; for plain storage the bound is stricter
    // than needed.
    if (!fitsInt(in.spatial) || !fitsInt(rows) || !fitsInt(rows * in.spatial * 4)) return NOT_SUPPORT;
    const char* name = in.packed ? "scale_buf_nc4hw4" : "scale_buf_nchw";
    OpenCLBackend* cl = openCLBackend();
    std::shared_ptr<KernelWrap> kernel =
        cl->getOpenCLRuntime()->buildKernel("unary_buf", name, {}, cl->getPrecision(), inputs[0], outputs[0]);
    if (!kernel) return NOT_SUPPORT;
    const std::vector<uint32_t> gws = {static_cast<uint32_t>(in.spatial), static_cast<uint32_t>(rows)};
    Unit unit;
    unit.kernel = kernel;
    encodeUnit2D(unit, "unary_buf", gws, "setArg ScaleBufExecution",
               [&](cl::Kernel& k) {
                 cl_int ret = CL_SUCCESS;
                 ret |= k.setArg(0, static_cast<int>(gws[0]));
                 ret |= k.setArg(1, static_cast<int>(gws[1]));
                 ret |= k.setArg(2, openCLBuffer(inputs[0]));
                 ret |= k.setArg(3, mScale);
                 ret |= k.setArg(4, mBias);
                 ret |= k.setArg(5, openCLBuffer(outputs[0]));
                 ret |= k.setArg(6, static_cast<int>(in.spatial));
                 // The row count per batch item (blocks or channels) lets the kernel find the
                 // channel of a row.
                 ret |= k.setArg(7, static_cast<int>(in.packed ? in.blocks : in.channels));
                 return ret;
               });
    // Replaces any unit from an earlier encode.
    mUnits = {unit};
    return NO_ERROR;
  }

 private:
  bool upload(const std::vector<float>& values, cl::Buffer* buffer) {
    return openCLBackend()->uploadParameters(values.data(), values.size(), buffer, "write Scale buffer");
  }

  cl::Buffer mScale;
  cl::Buffer mBias;
};

// Applies ReLU elementwise, with the Relu parameter's slope used for negative values.
class ReluBufExecution : public CommonExecution {
 public:
  ReluBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                   Backend* backend)
      : CommonExecution(backend, op) {
    mValid = floatTensors(inputs, outputs) && inputs.size() == 1;
    const Relu* relu = op->main_as_Relu();
    // An op without Relu parameters gets slope 0, which is plain ReLU.
    mSlope = relu != nullptr ? relu->slope() : 0.0f;
  }

  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // The kernel is elementwise over storage, so both sides need the same layout for positions to
    // match.
    if (BufferLayout(inputs[0]).packed != BufferLayout(outputs[0]).packed) return NOT_SUPPORT;
    int64_t count = 0;
    if (!TensorUtils::storageElements(outputs[0], &count) || !fitsInt(count)) return NOT_SUPPORT;
    OpenCLBackend* cl = openCLBackend();
    std::shared_ptr<KernelWrap> kernel =
        cl->getOpenCLRuntime()->buildKernel("unary_buf", "relu_buf", {}, cl->getPrecision(), inputs[0], outputs[0]);
    if (!kernel) return NOT_SUPPORT;
    // One work-item per counted element in dimension 0; dimension 1 is a single row.
    const std::vector<uint32_t> gws = {static_cast<uint32_t>(count), 1};
    Unit unit;
    unit.kernel = kernel;
    encodeUnit2D(unit, "unary_buf", gws, "setArg ReluBufExecution",
               [&](cl::Kernel& k) {
                 cl_int ret = CL_SUCCESS;
                 ret |= k.setArg(0, static_cast<int>(gws[0]));
                 ret |= k.setArg(1, openCLBuffer(inputs[0]));
                 ret |= k.setArg(2, openCLBuffer(outputs[0]));
                 ret |= k.setArg(3, mSlope);
                 return ret;
               });
    mUnits = {unit};
    return NO_ERROR;
  }

 private:
  float mSlope = 0.0f;
};

}  // namespace

void registerScaleBufExecution() { addCreatorForBothMemories<ScaleBufExecution>(OpType_Scale); }

void registerReluBufExecution() { addCreatorForBothMemories<ReluBufExecution>(OpType_ReLU); }

}  // namespace OpenCL
}  // namespace MNN
