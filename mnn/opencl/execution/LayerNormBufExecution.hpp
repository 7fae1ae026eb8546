// LayerNorm on buffer memory: rows of the channel-first input normalised over its trailing axes
// (or over groups of the first axis). Short rows take one work-group per row (kernel
// `layernorm_buf`); long rows take the split-row path, which spreads every row over many
// work-groups in three launches (statistics per chunk, one merge per row, normalisation).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mnn/opencl/OpenCLExecution.hpp"

namespace MNN {
namespace OpenCL {

// What an execution reads of its operator, shared with its clones.
struct LayernormResource {
  int axisSize = 1;  // trailing axes normalised
  int group = 1;
  float epsilon = 0.0f;
  bool RMSNorm = false;
  bool hasGammaBeta = false;
  // One value per position in a row, in the backend's storage type.
  std::shared_ptr<cl::Buffer> gamma;
  std::shared_ptr<cl::Buffer> beta;
};

class LayerNormBufExecution : public CommonExecution {
 public:
  // Declines (valid() false) for packed storage, non-float tensors and parameters it cannot use.
  LayerNormBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                        Backend* backend);
  LayerNormBufExecution(std::shared_ptr<LayernormResource> resource, const Op* op, Backend* backend);

  bool onClone(Backend* backend, const Op* op, Execution** dst) override;
  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

  // The split-row path over `rows` rows of `inside` values (a multiple of 4). NOT_SUPPORT when a
  // kernel does not build or cannot run with its work-group size on this device (the caller
  // falls back to one work-group per row), OUT_OF_MEMORY when a scratch buffer cannot be made.
  ErrorCode encodeSplit(Tensor* input, Tensor* output, int rows, int inside);

  // Byte sizes of the scratch buffers the execution holds (0: none) and the buffers themselves.
  uint64_t statisticsCapacity() const { return mStatisticsCapacity; }
  uint64_t rowStatisticsCapacity() const { return mRowStatisticsCapacity; }
  const cl::Buffer* statisticsBuffer() const { return mStatistics.get(); }
  const cl::Buffer* rowStatisticsBuffer() const { return mRowStatistics.get(); }

 protected:
  // A kernel of the program `layernorm_buf` with the options and the backend's precision; null
  // when it does not build.
  virtual std::shared_ptr<KernelWrap> buildKernel(const std::string& kernelName, const std::set<std::string>& options);
  // The most work-items a launch of `kernel` may group in dimension 0: the kernel's own limit
  // and the device's (only the device's when `kernel` is null).
  virtual uint32_t groupLimit(const std::shared_ptr<KernelWrap>& kernel);

 private:
  // Whether rows of `inside` values take the split path in this process.
  static bool splitRows(int64_t inside);
  // The largest power of two not above v (1 for 0).
  static uint32_t floorPow2(uint32_t v);
  ErrorCode encodeSingle(Tensor* input, Tensor* output, int rows, int inside);
  // Makes `buffer` hold at least `bytes`; false (no buffer, capacity 0) when it cannot.
  bool reserveScratch(std::shared_ptr<cl::Buffer>* buffer, uint64_t* capacity, uint64_t bytes);

  std::shared_ptr<LayernormResource> mResource;
  std::shared_ptr<cl::Buffer> mStatistics;
  std::shared_ptr<cl::Buffer> mRowStatistics;
  uint64_t mStatisticsCapacity = 0;
  uint64_t mRowStatisticsCapacity = 0;
};

}  // namespace OpenCL
}  // namespace MNN
