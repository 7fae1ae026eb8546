// Reshape and Shape.
#include "mnn/core/OpTypes.hpp"
#include "mnn/opencl/OpenCLExecution.hpp"
#include "mnn/opencl/OpenCLExecutions.hpp"
#include "mnn/opencl/execution/BufferLayout.hpp"
#include "mnn_model_generated.h"

namespace MNN {
namespace OpenCL {

namespace {

// Reshape: the output shares the input's storage when both are channel-first, or both packed
// with the same batch and channels (the same bytes either way); otherwise the backup backend
// runs it. When sharing is not possible after all (the input is a copy from another backend),
// the content is copied.
class ReshapeBufExecution : public CommonExecution {
 public:
  ReshapeBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                      Backend* backend)
      : CommonExecution(backend, op) {
    mValid = !inputs.empty() && outputs.size() == 1 && compatible(inputs[0], outputs[0]);
    if (mValid) openCLBackend()->shareStorage(outputs[0], inputs[0]);
  }

  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!compatible(inputs[0], outputs[0])) return NOT_SUPPORT;
    mCopyBytes = 0;
    if (!openCLBackend()->sameStorage(inputs[0], outputs[0]) &&
        !openCLBackend()->deviceStorageBytes(outputs[0], &mCopyBytes)) {
      return NOT_SUPPORT;
    }
    return NO_ERROR;
  }

  ErrorCode runUnits(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (mCopyBytes == 0) return NO_ERROR;
    const cl_int err = openCLBackend()->getOpenCLRuntime()->commandQueue().enqueueCopyBuffer(
        openCLBuffer(inputs[0]), openCLBuffer(outputs[0]), 0, 0, static_cast<size_t>(mCopyBytes));
    MNN_CHECK_CL_SUCCESS(err, "Reshape");
    return err == CL_SUCCESS ? NO_ERROR : INVALID_VALUE;
  }

 private:
  static bool compatible(const Tensor* in, const Tensor* out) {
    if (in->getType() != out->getType()) return false;
    const BufferLayout a(in), b(out);
    if (a.packed != b.packed) return false;
    return !a.packed || (a.batch == b.batch && a.channels == b.channels);
  }
  uint64_t mCopyBytes = 0;
};

// Shape: the extents are filled during shape inference (the output is a host constant).
class ShapeBufExecution : public CommonExecution {
 public:
  ShapeBufExecution(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const Op* op, Backend* backend)
      : CommonExecution(backend, op) {}
  ErrorCode encodeKernels(const std::vector<Tensor*>&, const std::vector<Tensor*>&) override {
    mUnits.clear();
    return NO_ERROR;
  }
};

}  // namespace

void registerReshapeBufExecution() {
  addCreatorForBothMemories<ReshapeBufExecution>(OpType_Reshape);
  addCreatorForBothMemories<ShapeBufExecution>(OpType_Shape);
}

}  // namespace OpenCL
}  // namespace MNN
