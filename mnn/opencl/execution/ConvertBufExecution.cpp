// ConvertTensor: the content in the output's layout. A conversion into packed storage also
// describes its output as a view of its origin (one region over the whole plain input), so
// that a reader able to take plain input may read the origin instead; the origin's storage is
// kept for as long as the output's.
#include <cstdint>

#include "mnn/core/OpTypes.hpp"
#include "mnn/opencl/OpenCLExecution.hpp"
#include "mnn/opencl/OpenCLExecutions.hpp"
#include "mnn/opencl/execution/BufferLayout.hpp"

namespace MNN {
namespace OpenCL {

namespace {

// Same-layout conversions launch no kernel; mCopyBytes records the size and runUnits does one
// buffer copy. Mixed-layout conversions encode one kernel unit and leave mCopyBytes at 0.
class ConvertBufExecution : public CommonExecution {
 public:
  ConvertBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                      Backend* backend)
      : CommonExecution(backend, op) {
    // Layouts are not checked here; encodeKernels handles both the same-layout and the
    // mixed-layout pairing.
    mValid = inputs.size() == 1 && outputs.size() == 1 && inputs[0]->getType() == halide_type_of<float>() &&
             outputs[0]->getType() == halide_type_of<float>();
  }

  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const BufferLayout src(in);
    const BufferLayout dst(out);
    mUnits.clear();
    mCopyBytes = 0;
    auto* des = out->describe();
    // Clearing the regions and undoing MEMORY_VIRTUAL on every encode stops a view from an earlier
    // encode from staying on the output once the layouts match or the shape changes.
    des->regions.clear();
    if (des->memoryType == Tensor::InsideDescribe::MEMORY_VIRTUAL) des->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
    // With equal layouts no unit is encoded and mUnits stays empty.
    if (src.packed == dst.packed) {
      uint64_t bytes = 0;
      // If the input's device storage size is unknown, the copy length is unknown too, so the
      // conversion is declined.
      if (!openCLBackend()->deviceStorageBytes(in, &bytes)) return NOT_SUPPORT;
      mCopyBytes = bytes;
      return NO_ERROR;
    }
    // The input's blocks are used, so packed padding is counted; for example, batch 2, channels 5
    // and spatial 6 give blocks 2, rows 4 and 4*6*4 = 96 padded elements to bound.
    const int64_t rows = src.batch * src.blocks;
    if (!fitsInt(src.spatial) || !fitsInt(rows) || !fitsInt(src.channels) || !fitsInt(rows * src.spatial * 4)) {
      return NOT_SUPPORT;
    }
    OpenCLRuntime* runtime = openCLBackend()->getOpenCLRuntime();
    // The layouts differ here, so the output's packing alone decides the direction.
    const char* name = dst.packed ? "nchw_buffer_to_nc4hw4_buffer" : "nc4hw4_buffer_to_nchw_buffer";
    Unit unit;
    unit.kernel = runtime->buildKernel("convert_buf", name, {}, openCLBackend()->getPrecision(), in, out);
    if (!unit.kernel) return NOT_SUPPORT;
    const std::vector<uint32_t> gws = {static_cast<uint32_t>(src.spatial), static_cast<uint32_t>(rows)};
    encodeUnit2D(unit, "convert_buf", gws, "setArg ConvertBufExecution", [&](cl::Kernel& k) {
      cl_int ret = CL_SUCCESS;
      ret |= k.setArg(0, static_cast<int>(gws[0]));
      ret |= k.setArg(1, static_cast<int>(gws[1]));
      ret |= k.setArg(2, openCLBuffer(in));
      ret |= k.setArg(3, openCLBuffer(out));
      ret |= k.setArg(4, static_cast<int>(src.channels));
      ret |= k.setArg(5, static_cast<int>(src.spatial));
      return ret;
    });
    mUnits.push_back(unit);
    if (dst.packed) {
      // The packed output as a view of the plain origin.
      Tensor::InsideDescribe::Region region;
      // The region spans [batch, channels, spatial] of the contiguous plain input; for example,
      // channels 5 and spatial 6 give strides 30 and 6 on both sides.
      region.size[0] = static_cast<int32_t>(src.batch);
      region.size[1] = static_cast<int32_t>(src.channels);
      region.size[2] = static_cast<int32_t>(src.spatial);
      region.src.stride[0] = region.dst.stride[0] = static_cast<int32_t>(src.channels * src.spatial);
      region.src.stride[1] = region.dst.stride[1] = static_cast<int32_t>(src.spatial);
      region.origin = in;
      des->regions.push_back(region);
      // Readers follow the regions of a virtual tensor to `in`, and keepAlive keeps that origin's
      // storage for as long as the output's storage exists.
      des->memoryType = Tensor::InsideDescribe::MEMORY_VIRTUAL;
      openCLBackend()->keepAlive(out, in);
    }
    return NO_ERROR;
  }

  ErrorCode runUnits(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // A zero mCopyBytes selects the kernel path.
    if (mCopyBytes == 0) return CommonExecution::runUnits(inputs, outputs);
    // Skips the copy when both tensors share one cl::Buffer, since OpenCL rejects copies whose
    // source and destination regions overlap in the same buffer.
    if (openCLBuffer(inputs[0])() == openCLBuffer(outputs[0])()) return NO_ERROR;
    const cl_int err = openCLBackend()->getOpenCLRuntime()->commandQueue().enqueueCopyBuffer(
        openCLBuffer(inputs[0]), openCLBuffer(outputs[0]), 0, 0, static_cast<size_t>(mCopyBytes));
    MNN_CHECK_CL_SUCCESS(err, "ConvertTensor");
    // Any failed enqueue is reported as INVALID_VALUE.
    return err == CL_SUCCESS ? NO_ERROR : INVALID_VALUE;
  }

 private:
  uint64_t mCopyBytes = 0;
};

}  // namespace

void registerConvertBufExecution() { addCreatorForBothMemories<ConvertBufExecution>(OpType_ConvertTensor); }

}  // namespace OpenCL
}  // namespace MNN
