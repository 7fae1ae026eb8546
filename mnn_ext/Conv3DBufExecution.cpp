/*
 * Runs a batch-1, five-dimensional 3-D convolution on OpenCL buffers with packed input and output.
 * Construction resolves and checks the parameters, uploads the packed weights and bias, and builds
 * every kernel up front: direct, 2x2 tiled, unpacked input, and three register-blocked variants.
 * Each encode rechecks the shapes and picks one kernel: the unpacked-input kernel when the input
 * is a plain view of an unpacked tensor, otherwise a register-blocked variant unless the legacy
 * switch is on, otherwise the tiled or the direct kernel. It then sets the arguments and work
 * sizes of the single unit. Each run goes through runWithDiagnostics, which shares the
 * process-wide switch caches and timing table with every instance.
 */
#include "mnn_ext/Conv3DBufExecution.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn_ext/Conv3DBufCommon.hpp"

namespace MNN {
namespace OpenCL {

namespace {

// Program name used both for the cached kernel builds and for local-size tuning.
const char* const kProgram = "conv_3d_buf";

// Both caches start at -1 (unread) and, once set, hold for every instance in the process.
int gLegacy = -1;  // MNN_CONV3D_LEGACY: never the register-blocked kernel
int gNoTile = -1;  // MNN_CONV3D_NOTILE: never the 2x2 tiled kernel

// A function-local static, created at first use and shared by all Conv3D executions and by the
// exit report.
TimingTable& conv3DTimingTable() {
  static TimingTable table;
  return table;
}

// The probe and timing caches inside this object are shared by all instances.
Conv3DDiagnostics gDiagnostics{"Conv3D", "MNN_CONV3D_PROBE", "MNN_CONV3D_TIMING", &conv3DTimingTable,
                               &printConv3DTimingAtExit};

MNN_DATA_FORMAT formatOf(const Tensor* tensor) { return TensorUtils::getDescribe(tensor)->dimensionFormat; }

// The kernels read a packed input and write a packed output.
bool layoutsHandled(const Tensor* input, const Tensor* output) {
  return formatOf(input) == MNN_DATA_FORMAT_NC4HW4 && formatOf(output) == MNN_DATA_FORMAT_NC4HW4;
}

// A packed input that is a plain conversion of another tensor (one region over the whole of
// it, with nothing moved) can be read from that origin directly; the origin, or null. The
// conversion keeps the origin's storage for as long as its own.
const Tensor* plainOrigin(const Tensor* input) {
  const auto* des = TensorUtils::getDescribe(input);
  // Only a virtual tensor with exactly one region can be read through its origin.
  if (des->memoryType != Tensor::InsideDescribe::MEMORY_VIRTUAL || des->regions.size() != 1) return nullptr;
  const Tensor::InsideDescribe::Region& r = des->regions[0];
  if (r.src.offset != 0 || r.dst.offset != 0) return nullptr;
  for (int i = 0; i < 3; ++i) {
    if (r.src.stride[i] != r.dst.stride[i]) return nullptr;
  }
  const Tensor* origin = r.origin;
  // An origin that is itself packed is rejected, which leaves the input to the packed kernels.
  if (origin == nullptr || !hasDeviceMemory(origin) || formatOf(origin) == MNN_DATA_FORMAT_NC4HW4) return nullptr;
  // The kernel reads the origin with the input's extents.
  return origin->shape() == input->shape() ? origin : nullptr;
}

}  // namespace

Conv3DBufExecution::Conv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                       const Op* op, Backend* backend)
    : CommonExecution(backend, op), mBackend(static_cast<OpenCLBackend*>(backend)) {
  // One unit, whose kernel and sizes every encode replaces.
  mUnits.resize(1);
  // A failure at any construction step leaves mValid false.
  mValid = construct(inputs, outputs, op);
}

// Returns null when the build fails or the runtime reports a maximum work-group size of 0;
// `maxSize` is written only when a kernel was built.
std::shared_ptr<KernelWrap> Conv3DBufExecution::build(const char* kernelName, const std::set<std::string>& options,
                                                      uint32_t* maxSize) {
  OpenCLRuntime* runtime = mBackend->getOpenCLRuntime();
  std::shared_ptr<KernelWrap> kernel =
      runtime->buildKernelWithCache(kProgram, kernelName, options, mBackend->getPrecision());
  if (kernel) *maxSize = runtime->getMaxWorkGroupSize(kernel);
  return kernel != nullptr && *maxSize > 0 ? kernel : nullptr;
}

bool Conv3DBufExecution::construct(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                   const Op* op) {
  Conv3DParams params;
  if (!nativeConv3DParams(inputs, outputs, op, false, &params)) return false;
  if (!layoutsHandled(inputs[0], outputs[0])) return false;
  // Kept as members because every encode passes them as kernel arguments.
  mKd = params.kernel[0], mKh = params.kernel[1], mKw = params.kernel[2];
  mSd = params.stride[0], mSh = params.stride[1], mSw = params.stride[2];
  mPd = params.padBegin[0], mPh = params.padBegin[1], mPw = params.padBegin[2];
  mCout = params.outputChannels;
  mCin = params.inputChannels;

  OpenCLRuntime* runtime = mBackend->getOpenCLRuntime();
  // Any precision other than 1 uploads halves; precision 1 uploads float32.
  if (!uploadConv3DWeights(params, mBackend->getPrecision() != 1, runtime->context(), runtime->commandQueue(),
                           "Conv3D", &mWeight, &mBias)) {
    return false;
  }

  // Every kernel is built here so that encode can switch between them without building. Any build
  // failure declines the whole operator.
  mDirect = build("conv_3d_buf_nc4dhw4", {}, &mMaxWorkGroupSize[0]);
  if (!mDirect) return false;
  mTiled = build("conv_3d_buf_nc4dhw4_t22", {}, &mMaxWorkGroupSize[1]);
  if (!mTiled) return false;
  mUnpacked = build("conv_3d_buf_nchw_in", {}, &mMaxWorkGroupSize[2]);
  if (!mUnpacked) return false;
  for (int i = 0; i < kOptVariantCount; ++i) {
    OptVariant& v = mOpt[i];
    const OptVariantSpec& spec = kOptVariants[i];
    // Each variant compiles the same kernel with its own tile width and height as defines.
    v.kernel = build("conv_3d_buf_opt",
                     {"-DTW=" + std::to_string(spec.tw), "-DTH=" + std::to_string(spec.th), "-DTOC=1"},
                     &v.maxWorkGroupSize);
    if (!v.kernel) return false;
    v.TW = spec.tw;
    v.TH = spec.th;
  }
  // The direct kernel is the default until the first encode chooses.
  mUnits[0].kernel = mDirect;
  mChosenMaxWorkGroupSize = mMaxWorkGroupSize[0];
  return true;
}

ErrorCode Conv3DBufExecution::encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  const int in_c = in->length(1), in_d = in->length(2), in_h = in->length(3), in_w = in->length(4);
  const int out_c = out->length(1), out_d = out->length(2), out_h = out->length(3), out_w = out->length(4);
  // Block count of the packed input; for example, 6 channels give 2 blocks.
  const int in_cblock = (in_c + 3) / 4;
  const uint32_t cout4 = static_cast<uint32_t>((out_c + 3) / 4);
  // A later resize must stay within what the kernels run (the creator checked the first shapes).
  Conv3DParams params;
  // Also rejects channel counts that differ from the ones the weights were packed for.
  if (!nativeConv3DParams(inputs, outputs, mOp, false, &params) || !layoutsHandled(in, out) || in_c != mCin ||
      out_c != mCout) {
    return NOT_SUPPORT;
  }
  // The direct kernel runs one work-item per (w, h*d, output channel block). For example, an
  // output of 5x4x8x10 (C, D, H, W) gives {10, 32, 2}.
  mGlobalWorkSize = {static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_h) * out_d, cout4};

  const Tensor* origin = plainOrigin(in);
  const bool plainInput = origin != nullptr;
  // Both switches are read at the first encode, whichever kernel it takes.
  const bool legacy = readSwitchOnce(&gLegacy, "MNN_CONV3D_LEGACY");
  const bool noTile = readSwitchOnce(&gNoTile, "MNN_CONV3D_NOTILE");
  // The 2x2 tiled kernel needs at least two output columns and only reads packed input.
  const bool tiledAllowed = !plainInput && out_w >= 2 && !noTile;
  OpenCLRuntime* runtime = mBackend->getOpenCLRuntime();

  const char* kernelName = "conv_3d_buf_nc4dhw4";
  const char* info = "setArg Conv3DBufExecution";
  bool opt = false;
  std::shared_ptr<KernelWrap> kernel = mDirect;
  mChosenMaxWorkGroupSize = mMaxWorkGroupSize[0];
  // Priority order: unpacked origin first, then register-blocked unless legacy is set, then tiled,
  // then direct.
  if (plainInput) {
    kernelName = "conv_3d_buf_nchw_in";
    kernel = mUnpacked;
    mChosenMaxWorkGroupSize = mMaxWorkGroupSize[2];
  } else if (!legacy) {
    opt = true;
    info = "setArg Conv3DBufExecution opt";
    const OptVariant& v = mOpt[chooseOptVariant(static_cast<int64_t>(out_w) * out_h * out_d)];
    // mOpt and kOptVariants share indices, so the pointer difference recovers the spec.
    const OptVariantSpec& spec = kOptVariants[&v - mOpt];
    kernel = v.kernel;
    mChosenMaxWorkGroupSize = v.maxWorkGroupSize;
    // One work-item per TW x TH tile. For example, out_w=10 with TW=4 gives 3, and out_h=8 with
    // TH=2 gives 4*out_d.
    mGlobalWorkSize = {static_cast<uint32_t>((out_w + v.TW - 1) / v.TW),
                       static_cast<uint32_t>((out_h + v.TH - 1) / v.TH) * out_d, cout4};
    const std::vector<uint32_t>& items = runtime->maxWorkItemSizes();
    // Dimensions the runtime does not report fall back to a limit of 1.
    const std::array<uint32_t, 3> limits{items.size() > 0 ? items[0] : 1u, items.size() > 1 ? items[1] : 1u,
                                         items.size() > 2 ? items[2] : 1u};
    const std::array<uint32_t, 3> local = fitOptLocalSize(spec.local, v.maxWorkGroupSize, limits);
    // The register-blocked path fixes its local size here and skips the tuning below.
    mLocalWorkSize.assign(local.begin(), local.end());
  } else if (tiledAllowed) {
    kernelName = "conv_3d_buf_nc4dhw4_t22";
    kernel = mTiled;
    mChosenMaxWorkGroupSize = mMaxWorkGroupSize[1];
    // Each work-item covers 2x2 outputs, rounded up; for example, width 5 gives 3.
    mGlobalWorkSize = {static_cast<uint32_t>((out_w + 1) / 2), static_cast<uint32_t>((out_h + 1) / 2) * out_d, cout4};
  }
  mUnits[0].kernel = kernel;

  cl::Kernel& k = kernel->get();
  cl_int rc = CL_SUCCESS;
  cl_uint index = 0;
  // Errors are OR'ed so that one check covers every setArg. The argument order is the kernels'
  // parameter order: the three global sizes, input, weights, bias, output, channel count, then
  // fifteen extents, strides and pads.
  for (uint32_t g : mGlobalWorkSize) rc |= k.setArg(index++, static_cast<int>(g));
  rc |= k.setArg(index++, openCLBuffer(plainInput ? origin : in));
  rc |= k.setArg(index++, *mWeight);
  rc |= k.setArg(index++, *mBias);
  rc |= k.setArg(index++, openCLBuffer(out));
  // The unpacked-input kernel takes the raw channel count; the packed kernels take the block
  // count.
  rc |= k.setArg(index++, plainInput ? in_c : in_cblock);
  for (int v : {in_d, in_h, in_w, out_d, out_h, out_w, mKd, mKh, mKw, mSd, mSh, mSw, mPd, mPh, mPw}) {
    rc |= k.setArg(index++, v);
  }
  if (rc != CL_SUCCESS) {
    MNN_CHECK_CL_SUCCESS(rc, info);
    return INVALID_VALUE;
  }

  if (!opt) {
    // The direct, tiled and unpacked kernels get a tuned local size for the backend's tune level.
    mLocalWorkSize = localWS3DDefault(mGlobalWorkSize, mChosenMaxWorkGroupSize, runtime, kernelName, kernel,
                                      mBackend->getCLTuneLevel(), kProgram);
  }
  recordKernel3d(kernel, mGlobalWorkSize, mLocalWorkSize, runtime);
  // The unit stores the chosen sizes as NDRanges, from which the launch in
  // CommonExecution::runUnits runs.
  mUnits[0].globalWorkSize = cl::NDRange(mGlobalWorkSize[0], mGlobalWorkSize[1], mGlobalWorkSize[2]);
  mUnits[0].localWorkSize = cl::NDRange(mLocalWorkSize[0], mLocalWorkSize[1], mLocalWorkSize[2]);
  return NO_ERROR;
}

ErrorCode Conv3DBufExecution::runUnits(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  const Tensor* out = outputs[0];
  // The output extents are read at run time, so each resized shape gets its own timing row.
  const TimingKey key{mCin, mCout, out->length(2), out->length(3), out->length(4), mSd, mSh, mSw};
  // The lambda captures by reference and runs inside the call.
  return runWithDiagnostics(gDiagnostics, mBackend->getOpenCLRuntime()->commandQueue(), key, openCLBuffer(out),
                            [&] { return CommonExecution::runUnits(inputs, outputs); });
}

}  // namespace OpenCL

void printConv3DTiming() { writeTimingReport(stderr, OpenCL::conv3DTimingTable(), "Conv3D"); }

// This is the exit hook that gDiagnostics hands to atexit at the first timed run.
void printConv3DTimingAtExit() { printConv3DTiming(); }

bool registerConv3DBufCreator() {
  // A static creator lives for the whole process; the result is whatever addCreator returns.
  static OpenCL::Conv3DBufCreator creator;
  return OpenCL::OpenCLBackend::addCreator({OpType_Convolution3D, OpenCL::BUFFER}, &creator);
}

}  // namespace MNN
