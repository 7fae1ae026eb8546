// The split-row path of LayerNormBufExecution (compiled into the runtime with the class it belongs
// to). Rows of 65,536 values and more are cut into chunks of 2048 four-value vectors: one
// work-group per (row, chunk) takes the chunk's count, mean and sum of squared deviations, one
// work-item per row merges its chunks, and one work-item per output vector normalises. The
// kernels are appended to the program `layernorm_buf` (cl/layernorm_split.cl).
#include <algorithm>
#include <cstdlib>
#include <string>

#include "mnn/opencl/execution/LayerNormBufExecution.hpp"

namespace MNN {
namespace OpenCL {

namespace {

constexpr int kChunk4 = 2048;            // vectors per chunk (8192 values)
constexpr uint32_t kSplitLocal = 256;    // statistics and normalisation work-groups
constexpr uint32_t kFinalizeLocal = 64;  // merge work-groups
constexpr int64_t kShortestSplitRow = 65536;

// MNN_LAYERNORM_NOSPLIT: read at the first LayerNorm encode of the process, fixed after.
bool splitDisabled() {
  static const bool disabled = [] {
    const char* value = std::getenv("MNN_LAYERNORM_NOSPLIT");
    return value != nullptr && value[0] == '1';
  }();
  return disabled;
}

}  // namespace

bool LayerNormBufExecution::splitRows(int64_t inside) {
  return !splitDisabled() && inside % 4 == 0 && inside >= kShortestSplitRow;
}

bool LayerNormBufExecution::reserveScratch(std::shared_ptr<cl::Buffer>* buffer, uint64_t* capacity, uint64_t bytes) {
  if (*buffer && *capacity >= bytes) return true;
  buffer->reset();
  *capacity = 0;
  OpenCLRuntime* runtime = openCLBackend()->getOpenCLRuntime();
  if (bytes > runtime->maxAllocSize()) return false;
  cl_int err = CL_SUCCESS;
  auto made = std::make_shared<cl::Buffer>(runtime->context(), CL_MEM_READ_WRITE, static_cast<size_t>(bytes), nullptr,
                                           &err);
  if (err != CL_SUCCESS) return false;
  *buffer = std::move(made);
  *capacity = bytes;
  return true;
}

ErrorCode LayerNormBufExecution::encodeSplit(Tensor* input, Tensor* output, int rows, int inside) {
  const int inside4 = inside / 4;
  const int chunks = (inside4 + kChunk4 - 1) / kChunk4;

  // Work-group sizes within the device's limits: the reductions need powers of two.
  const uint32_t deviceLimit = groupLimit(nullptr);
  if (deviceLimit == 0) return NOT_SUPPORT;
  const uint32_t splitLocal = floorPow2(std::min(deviceLimit, kSplitLocal));
  const uint32_t finalizeLocal = floorPow2(std::min(deviceLimit, kFinalizeLocal));

  std::set<std::string> options = {"-DSPLIT_LOCAL=" + std::to_string(splitLocal)};
  if (mResource->RMSNorm) options.insert("-DRMSNORM");
  if (mResource->hasGammaBeta) options.insert("-DGAMMA_BETA");

  // A kernel that does not build, or whose own limit is below its work-group size, leaves the
  // operator to the single-kernel path.
  const char* const names[3] = {"layernorm_split_stats", "layernorm_split_finalize", "layernorm_split_norm"};
  const uint32_t locals[3] = {splitLocal, finalizeLocal, splitLocal};
  std::shared_ptr<KernelWrap> kernels[3];
  for (int i = 0; i < 3; ++i) {
    kernels[i] = buildKernel(names[i], options);
    if (!kernels[i] || groupLimit(kernels[i]) < locals[i]) return NOT_SUPPORT;
  }

  const uint64_t statisticsBytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(chunks) * 12;
  const uint64_t rowStatisticsBytes = static_cast<uint64_t>(rows) * 8;
  if (!reserveScratch(&mStatistics, &mStatisticsCapacity, statisticsBytes) ||
      !reserveScratch(&mRowStatistics, &mRowStatisticsCapacity, rowStatisticsBytes)) {
    return OUT_OF_MEMORY;
  }

  cl_int ret = CL_SUCCESS;
  cl::Buffer& in = openCLBuffer(input);
  cl::Buffer& out = openCLBuffer(output);
  cl::Kernel& stats = kernels[0]->get();
  ret |= stats.setArg(0, in);
  ret |= stats.setArg(1, *mStatistics);
  ret |= stats.setArg(2, inside4);
  ret |= stats.setArg(3, kChunk4);
  ret |= stats.setArg(4, chunks);
  cl::Kernel& finalize = kernels[1]->get();
  ret |= finalize.setArg(0, *mStatistics);
  ret |= finalize.setArg(1, *mRowStatistics);
  ret |= finalize.setArg(2, chunks);
  ret |= finalize.setArg(3, rows);
  ret |= finalize.setArg(4, mResource->epsilon);
  cl::Kernel& norm = kernels[2]->get();
  cl_uint index = 0;
  ret |= norm.setArg(index++, inside4);
  ret |= norm.setArg(index++, rows);
  ret |= norm.setArg(index++, in);
  ret |= norm.setArg(index++, out);
  ret |= norm.setArg(index++, *mRowStatistics);
  if (mResource->hasGammaBeta) {
    ret |= norm.setArg(index++, *mResource->gamma);
    ret |= norm.setArg(index++, *mResource->beta);
  }
  ret |= norm.setArg(index++, inside4);
  MNN_CHECK_CL_SUCCESS(ret, "setArg LayerNormBufExecution split");

  const uint32_t rowsU = static_cast<uint32_t>(rows);
  const std::vector<uint32_t> gws[3] = {{static_cast<uint32_t>(chunks) * splitLocal, rowsU},
                                        {(rowsU + finalizeLocal - 1) / finalizeLocal * finalizeLocal, 1},
                                        {static_cast<uint32_t>(inside4), rowsU}};
  mUnits.resize(3);
  OpenCLRuntime* runtime = openCLBackend()->getOpenCLRuntime();
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint32_t> lws = {locals[i], 1};
    recordKernel2d(kernels[i], gws[i], lws, runtime);
    mUnits[i].kernel = kernels[i];
    mUnits[i].globalWorkSize = cl::NDRange(gws[i][0], gws[i][1]);
    mUnits[i].localWorkSize = cl::NDRange(lws[0], lws[1]);
  }
  return NO_ERROR;
}

}  // namespace OpenCL
}  // namespace MNN
