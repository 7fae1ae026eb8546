/*
 * Sets up LayerNorm on plain float buffers and plans its launches. The main constructor reads the
 * operator into a LayernormResource and uploads gamma and beta, and clones share that resource
 * instead of reading the operator again. Each encodeKernels splits the input shape into `rows`
 * rows of `inside` values. It then tries encodeSplit when splitRows allows it and the memory is
 * BUFFER, and otherwise uses encodeSingle. encodeSingle always writes its launch into mUnits[0],
 * so that slot must exist before it is called.
 */
#include "mnn/opencl/execution/LayerNormBufExecution.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "mnn/core/OpTypes.hpp"
#include "mnn/opencl/OpenCLExecutions.hpp"
#include "mnn/opencl/execution/BufferLayout.hpp"
#include "mnn_model_generated.h"

namespace MNN {
namespace OpenCL {

namespace {

// Largest work-group of the single-row kernel (its reduction needs a power of two).
constexpr uint32_t kRowLocal = 256;

// Packed storage is refused because the rows are read as contiguous channel-first data.
bool floatPlain(const Tensor* t) {
  return t->getType() == halide_type_of<float>() && !BufferLayout(t).packed;
}

// Values in the kernels' storage type, in a new device buffer; null when it cannot be made.
std::shared_ptr<cl::Buffer> uploadValues(OpenCLBackend* cl, const float* values, size_t count) {
  // The buffer is returned only if uploadParameters succeeds; otherwise null, which the
  // constructor treats as a decline.
  auto buffer = std::make_shared<cl::Buffer>();
  return cl->uploadParameters(values, count, buffer.get(), "write LayerNorm gamma/beta") ? buffer : nullptr;
}

}  // namespace

// Doubles p while it is at most v/2; for example, v=100 stops at 64, and both v=0 and v=1 give 1.
uint32_t LayerNormBufExecution::floorPow2(uint32_t v) {
  uint32_t p = 1;
  while (p <= v / 2) p *= 2;
  return p;
}

LayerNormBufExecution::LayerNormBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                             const Op* op, Backend* backend)
    : CommonExecution(backend, op) {
  const LayerNorm* norm = op->main_as_LayerNorm();
  // An empty axis list or a group below 1 gives no row shape, so these are declined here.
  mValid = norm != nullptr && norm->axis() != nullptr && norm->axis()->size() != 0 && inputs.size() == 1 &&
           outputs.size() == 1 && floatPlain(inputs[0]) && floatPlain(outputs[0]) && norm->group() >= 1;
  if (!mValid) return;
  auto resource = std::make_shared<LayernormResource>();
  resource->axisSize = static_cast<int>(norm->axis()->size());
  resource->group = norm->group();
  resource->epsilon = norm->epsilon();
  resource->RMSNorm = norm->useRMSNorm();
  const size_t gammaSize = norm->gamma() != nullptr ? norm->gamma()->size() : 0;
  const size_t betaSize = norm->beta() != nullptr ? norm->beta()->size() : 0;
  // Gamma and beta must come together with equal lengths and only when group is 1; gamma without
  // beta makes the sizes differ and declines.
  if (gammaSize != 0 || betaSize != 0) {
    mValid = gammaSize == betaSize && resource->group == 1;
    if (!mValid) return;
    resource->hasGammaBeta = true;
    resource->gamma = uploadValues(openCLBackend(), norm->gamma()->data(), gammaSize);
    resource->beta = uploadValues(openCLBackend(), norm->beta()->data(), betaSize);
    mValid = resource->gamma != nullptr && resource->beta != nullptr;
    if (!mValid) return;
  }
  // mResource is set only when every check and upload has passed.
  mResource = std::move(resource);
}

LayerNormBufExecution::LayerNormBufExecution(std::shared_ptr<LayernormResource> resource, const Op* op,
                                             Backend* backend)
    : CommonExecution(backend, op), mResource(std::move(resource)) {}

bool LayerNormBufExecution::onClone(Backend* backend, const Op* op, Execution** dst) {
  // With a null dst the call still reports success and creates nothing.
  if (dst != nullptr) *dst = new LayerNormBufExecution(mResource, op, backend);
  return true;
}

std::shared_ptr<KernelWrap> LayerNormBufExecution::buildKernel(const std::string& kernelName,
                                                               const std::set<std::string>& options) {
  OpenCLBackend* cl = openCLBackend();
  // No tensors are passed, so the kernel depends only on the options and the precision, and the
  // compiled program is kept per process.
  return cl->getOpenCLRuntime()->buildKernelWithCache("layernorm_buf", kernelName, options, cl->getPrecision());
}

uint32_t LayerNormBufExecution::groupLimit(const std::shared_ptr<KernelWrap>& kernel) {
  OpenCLRuntime* runtime = openCLBackend()->getOpenCLRuntime();
  uint32_t limit = runtime->maxWorkGroupSize();
  const std::vector<uint32_t>& items = runtime->maxWorkItemSizes();
  // Dimension 0 of a launch is also limited by the device's first per-dimension item size.
  if (!items.empty()) limit = std::min(limit, items[0]);
  // A failed kernel query gives 0, and the min then turns the whole limit into 0.
  if (kernel) limit = std::min(limit, runtime->getMaxWorkGroupSize(kernel));
  return limit;
}

ErrorCode LayerNormBufExecution::encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  // encodeSingle writes mUnits[0], so the vector needs exactly one slot.
  mUnits.resize(1);
  Tensor* input = inputs[0];
  const std::vector<int> shape = input->shape();
  const int rank = static_cast<int>(shape.size());
  // Clamps the normalised axes to the rank, so an axis count above the rank normalises the whole
  // tensor as one row.
  const int axes = std::min(mResource->axisSize, rank);
  int64_t rows = 1;
  int64_t inside = 1;
  // For example, shape [2,6,4] with group 3 gives rest 24, rows 6 and inside 8; the division
  // truncates if rest is not a multiple of group.
  if (mResource->group > 1 && rank > 0) {
    int64_t rest = 1;
    for (int i = 1; i < rank; ++i) rest *= shape[i];
    rows = static_cast<int64_t>(mResource->group) * shape[0];
    inside = rest / mResource->group;
  } else {
    // For example, shape [2,3,8] with one axis gives rows 6 and inside 8.
    for (int i = 0; i < rank - axes; ++i) rows *= shape[i];
    for (int i = rank - axes; i < rank; ++i) inside *= shape[i];
  }
  if (!fitsInt(rows) || !fitsInt(inside) || !fitsInt(rows * inside)) return NOT_SUPPORT;
  // Image memory keeps MNN's single-kernel execution.
  const bool split = splitRows(inside) && openCLBackend()->getMemObjectType() == BUFFER;
  // An empty tensor leaves no units and succeeds.
  if (rows == 0 || inside == 0) {
    mUnits.clear();
    return NO_ERROR;
  }
  if (split) {
    const ErrorCode code = encodeSplit(input, outputs[0], static_cast<int>(rows), static_cast<int>(inside));
    // Only NOT_SUPPORT falls back to the single kernel; OUT_OF_MEMORY and success are returned as
    // they are, and mUnits is restored to one slot for encodeSingle.
    if (code != NOT_SUPPORT) return code;
    mUnits.resize(1);
  }
  return encodeSingle(input, outputs[0], static_cast<int>(rows), static_cast<int>(inside));
}

// One work-group per row, of the largest power of two within 256, the row (rounded up) and the
// limits.
ErrorCode LayerNormBufExecution::encodeSingle(Tensor* input, Tensor* output, int rows, int inside) {
  // The options choose the kernel variant, and GAMMA_BETA also adds two arguments.
  std::set<std::string> options;
  if (mResource->RMSNorm) options.insert("-DRMSNORM");
  if (mResource->hasGammaBeta) options.insert("-DGAMMA_BETA");
  std::shared_ptr<KernelWrap> kernel = buildKernel("layernorm_buf", options);
  if (!kernel) return NOT_SUPPORT;
  const uint32_t limit = groupLimit(kernel);
  // Zero means the kernel's work-group query failed.
  if (limit == 0) return NOT_SUPPORT;
  // Finds the smallest power of two not below the row (capped at 256) within the limit; for
  // example, with limit 1024, inside 100 gives 256→128 and inside 40 gives 64.
  const uint32_t wanted = inside >= static_cast<int>(kRowLocal) ? kRowLocal : static_cast<uint32_t>(inside);
  uint32_t local = floorPow2(std::min(limit, kRowLocal));
  while (local > 1 && local / 2 >= wanted) local /= 2;

  cl::Kernel& k = kernel->get();
  cl_int ret = CL_SUCCESS;
  cl_uint index = 0;
  // The argument order must match the kernel, and the gamma/beta slots shift the later indices
  // only when GAMMA_BETA is built.
  ret |= k.setArg(index++, rows);
  ret |= k.setArg(index++, openCLBuffer(input));
  ret |= k.setArg(index++, openCLBuffer(output));
  ret |= k.setArg(index++, inside);
  if (mResource->hasGammaBeta) {
    ret |= k.setArg(index++, *mResource->gamma);
    ret |= k.setArg(index++, *mResource->beta);
  }
  ret |= k.setArg(index++, mResource->epsilon);
  // Allocates one float of local memory per work-item for the group's reduction.
  ret |= k.setArg(index++, cl::Local(local * sizeof(float)));
  MNN_CHECK_CL_SUCCESS(ret, "setArg LayerNormBufExecution");

  // Global size equal to local size in dimension 0 gives exactly one work-group per row along
  // dimension 1.
  const std::vector<uint32_t> gws = {local, static_cast<uint32_t>(rows)};
  const std::vector<uint32_t> lws = {local, 1};
  recordKernel2d(kernel, gws, lws, openCLBackend()->getOpenCLRuntime());
  Unit& unit = mUnits[0];
  unit.kernel = kernel;
  unit.globalWorkSize = cl::NDRange(gws[0], gws[1]);
  unit.localWorkSize = cl::NDRange(lws[0], lws[1]);
  return NO_ERROR;
}

void registerLayerNormBufExecution() { addCreatorForBothMemories<LayerNormBufExecution>(OpType_LayerNorm); }

}  // namespace OpenCL
}  // namespace MNN
