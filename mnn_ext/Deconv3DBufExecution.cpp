/*
 * Runs ConvTranspose3D as one kernel launch. The constructor checks the operator, uploads the
 * weights and bias, and builds a packed and a plain kernel, each with its work-group limit.
 * encodeKernels checks each new shape again, picks the kernel that matches the tensors' layout,
 * binds its arguments and sizes the launch. runUnits hands the launch to runWithDiagnostics under
 * a key built from the operator's shape.
 */
#include "mnn_ext/Deconv3DBufExecution.hpp"

#include <cstdio>

#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn_ext/Conv3DBufCommon.hpp"

namespace MNN {
namespace OpenCL {

namespace {

const char* const kProgram = "deconv_3d_buf";

// A function-local static, so the table exists at its first use by gDiagnostics or the report,
// whatever the order in which static objects of other files are set up.
TimingTable& deconv3DTimingTable() {
  static TimingTable table;
  return table;
}

// Gives runWithDiagnostics this operator's label, its two environment variable names, its timing
// table and its report function.
Conv3DDiagnostics gDiagnostics{"Deconv3D", "MNN_DECONV3D_PROBE", "MNN_DECONV3D_TIMING", &deconv3DTimingTable,
                               &printDeconv3DTimingAtExit};

// Input and output both packed (NC4HW4) or both plain (NCHW); the kernel follows the pair.
bool layoutsHandled(const Tensor* input, const Tensor* output, bool* packed) {
  const auto* in = TensorUtils::getDescribe(input);
  const auto* out = TensorUtils::getDescribe(output);
  // Mixed formats are refused: for example, an NC4HW4 input with an NCHW output returns false and
  // leaves *packed untouched.
  if (in->dimensionFormat != out->dimensionFormat) return false;
  *packed = in->dimensionFormat == MNN_DATA_FORMAT_NC4HW4;
  // Any other format shared by both tensors (NHWC on both, say) returns false, after *packed has
  // been set to false.
  return *packed || in->dimensionFormat == MNN_DATA_FORMAT_NCHW;
}

}  // namespace

Deconv3DBufExecution::Deconv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                           const Op* op, Backend* backend)
    : CommonExecution(backend, op), mBackend(static_cast<OpenCLBackend*>(backend)) {
  // A single unit, since each launch is one kernel.
  mUnits.resize(1);
  // When construct fails, mValid stays false, and the fields set before the failing step keep
  // their values.
  mValid = construct(inputs, outputs, op);
}

bool Deconv3DBufExecution::construct(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                     const Op* op) {
  Conv3DParams params;
  bool packed = false;
  if (!nativeConv3DParams(inputs, outputs, op, true, &params)) return false;
  if (!layoutsHandled(inputs[0], outputs[0], &packed)) return false;
  mKd = params.kernel[0], mKh = params.kernel[1], mKw = params.kernel[2];
  mSd = params.stride[0], mSh = params.stride[1], mSw = params.stride[2];
  mPd = params.padBegin[0], mPh = params.padBegin[1], mPw = params.padBegin[2];
  mCout = params.outputChannels;
  mCin = params.inputChannels;

  OpenCLRuntime* runtime = mBackend->getOpenCLRuntime();
  if (!uploadConv3DWeights(params, mBackend->getPrecision() != 1, runtime->context(), runtime->commandQueue(),
                           "Deconv3D", &mWeight, &mBias)) {
    return false;
  }

  const int precision = mBackend->getPrecision();
  mPacked = runtime->buildKernelWithCache(kProgram, "deconv_3d_buf_nc4dhw4", {}, precision);
  // A kernel that does not build, or that reports a work-group limit of 0, fails construction; the
  // assignment inside the condition stores the limit for encodeKernels.
  if (!mPacked || (mPackedLimit = runtime->getMaxWorkGroupSize(mPacked)) == 0) return false;
  mPlain = runtime->buildKernelWithCache(kProgram, "deconv_3d_buf_nchw", {}, precision);
  if (!mPlain || (mPlainLimit = runtime->getMaxWorkGroupSize(mPlain)) == 0) return false;
  // The packed kernel stays the default until encodeKernels chooses by layout.
  mUnits[0].kernel = mPacked;
  mCurrentLimit = mPackedLimit;
  return true;
}

ErrorCode Deconv3DBufExecution::encodeKernels(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  const int in_c = in->length(1), in_d = in->length(2), in_h = in->length(3), in_w = in->length(4);
  const int out_c = out->length(1), out_d = out->length(2), out_h = out->length(3), out_w = out->length(4);
  // A later resize must stay within what the kernels run (the creator checked the first shapes).
  Conv3DParams params;
  bool packed = false;
  // The channel counts must equal the constructor's, because the uploaded weights were packed for
  // them; a resize from 16 to 32 input channels returns NOT_SUPPORT.
  if (!nativeConv3DParams(inputs, outputs, mOp, true, &params) || !layoutsHandled(in, out, &packed) ||
      in_c != mCin || out_c != mCout) {
    return NOT_SUPPORT;
  }
  // One work-item per output x, per (y, z) pair folded into the second dimension, and per group of
  // four output channels: out_w 20, out_h 10, out_d 8 and out_c 6 give {20, 80, 2}.
  mGlobalWorkSize = {static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_h) * out_d,
                     static_cast<uint32_t>((out_c + 3) / 4)};
  std::shared_ptr<KernelWrap> kernel = packed ? mPacked : mPlain;
  mCurrentLimit = packed ? mPackedLimit : mPlainLimit;
  mUnits[0].kernel = kernel;

  cl::Kernel& k = kernel->get();
  cl_int rc = CL_SUCCESS;
  cl_uint index = 0;
  // Arguments are bound by position, so this order must match the kernel's parameter list. Error
  // codes are OR-ed together, so a single check after the last setArg sees any failure.
  for (uint32_t g : mGlobalWorkSize) rc |= k.setArg(index++, static_cast<int>(g));
  rc |= k.setArg(index++, openCLBuffer(in));
  rc |= k.setArg(index++, *mWeight);
  rc |= k.setArg(index++, *mBias);
  rc |= k.setArg(index++, openCLBuffer(out));
  // The packed kernel takes input channels in groups of four (10 becomes 3). The plain kernel
  // takes the raw count and also receives out_c just below.
  rc |= k.setArg(index++, packed ? (in_c + 3) / 4 : in_c);
  for (int v : {in_d, in_h, in_w}) rc |= k.setArg(index++, v);
  if (!packed) rc |= k.setArg(index++, out_c);
  for (int v : {out_d, out_h, out_w, mKd, mKh, mKw, mSd, mSh, mSw, mPd, mPh, mPw}) rc |= k.setArg(index++, v);
  if (rc != CL_SUCCESS) {
    MNN_CHECK_CL_SUCCESS(rc, "setArg Deconv3DBufExecution");
    return INVALID_VALUE;
  }

  OpenCLRuntime* runtime = mBackend->getOpenCLRuntime();
  // The local size is bounded by the limit of the kernel chosen above, not that of the other
  // kernel.
  mLocalWorkSize = localWS3DDefault(mGlobalWorkSize, mCurrentLimit, runtime,
                                    packed ? "deconv_3d_buf_nc4dhw4" : "deconv_3d_buf_nchw", kernel,
                                    mBackend->getCLTuneLevel(), kProgram);
  recordKernel3d(kernel, mGlobalWorkSize, mLocalWorkSize, runtime);
  mUnits[0].globalWorkSize = cl::NDRange(mGlobalWorkSize[0], mGlobalWorkSize[1], mGlobalWorkSize[2]);
  mUnits[0].localWorkSize = cl::NDRange(mLocalWorkSize[0], mLocalWorkSize[1], mLocalWorkSize[2]);
  return NO_ERROR;
}

ErrorCode Deconv3DBufExecution::runUnits(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  const Tensor* out = outputs[0];
  // The key holds the channel counts, the output extent and the strides only, so shapes that
  // differ only in input extent, kernel size or padding share one timing entry.
  const TimingKey key{mCin, mCout, out->length(2), out->length(3), out->length(4), mSd, mSh, mSw};
  return runWithDiagnostics(gDiagnostics, mBackend->getOpenCLRuntime()->commandQueue(), key, openCLBuffer(out),
                            [&] { return CommonExecution::runUnits(inputs, outputs); });
}

}  // namespace OpenCL

void printDeconv3DTiming() { writeTimingReport(stderr, OpenCL::deconv3DTimingTable(), "Deconv3D"); }

void printDeconv3DTimingAtExit() { printDeconv3DTiming(); }

void registerDeconv3DBufCreator() {
  // Static, so the pointer given to addCreator stays valid for the whole process.
  static OpenCL::Deconv3DBufCreator creator;
  OpenCL::OpenCLBackend::addCreator({OpType_ConvTranspose3D, OpenCL::BUFFER}, &creator);
}

}  // namespace MNN
