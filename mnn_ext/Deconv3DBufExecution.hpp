// Native 3-D transposed convolution on the OpenCL buffer backend: one gathering kernel launch
// per ConvTranspose3D, on channel-packed or plain tensors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mnn/opencl/OpenCLExecution.hpp"
#include "mnn_ext/Conv3DBufCommon.hpp"

namespace MNN {
namespace OpenCL {

class Deconv3DBufExecution : public CommonExecution {
 public:
  // Packs and uploads the weights and bias and builds both kernels; an operator the kernels do
  // not run, a buffer that cannot be made or a kernel that does not build leaves it invalid.
  Deconv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                       Backend* backend);
  ~Deconv3DBufExecution() override = default;

  // The packed kernel (23 arguments) for packed tensors, the plain one (24) for plain tensors.
  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode runUnits(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

 private:
  bool construct(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op);

  OpenCLBackend* mBackend;
  int mKd = 0, mKh = 0, mKw = 0;
  int mSd = 0, mSh = 0, mSw = 0;
  int mPd = 0, mPh = 0, mPw = 0;
  int mCout = 0;
  int mCin = 0;
  std::shared_ptr<cl::Buffer> mWeight;
  std::shared_ptr<cl::Buffer> mBias;
  std::shared_ptr<KernelWrap> mPacked;
  std::shared_ptr<KernelWrap> mPlain;
  uint32_t mPackedLimit = 1;
  uint32_t mPlainLimit = 1;
  std::vector<uint32_t> mGlobalWorkSize{1, 1, 1};
  std::vector<uint32_t> mLocalWorkSize{1, 1, 1};
  uint32_t mCurrentLimit = 1;
};

class Deconv3DBufCreator : public NativeConv3DCreator<Deconv3DBufExecution> {};

}  // namespace OpenCL

// Registers the creator for (ConvTranspose3D, buffer memory).
void registerDeconv3DBufCreator();
// The ConvTranspose3D timing report (standard error), and the same as an exit function.
void printDeconv3DTiming();
void printDeconv3DTimingAtExit();

}  // namespace MNN
