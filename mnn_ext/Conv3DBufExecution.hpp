// Native 3-D convolution on the OpenCL buffer backend: one kernel launch per Convolution3D in
// place of the geometry decomposition's chain of commands.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mnn/opencl/OpenCLExecution.hpp"
#include "mnn_ext/Conv3DBufCommon.hpp"

namespace MNN {
namespace OpenCL {

// One build of the register-blocked kernel with its tile sizes.
struct OptVariant {
  std::shared_ptr<KernelWrap> kernel;
  int TW = 1;
  int TH = 1;
  uint32_t maxWorkGroupSize = 1;
};

class Conv3DBufExecution : public CommonExecution {
 public:
  // Packs and uploads the weights and bias and builds every kernel; an operator the kernels do
  // not run, a buffer that cannot be made or a kernel that does not build leaves it invalid.
  Conv3DBufExecution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op,
                     Backend* backend);
  ~Conv3DBufExecution() override = default;

  // Picks the kernel for the current shapes and layouts, binds its 23 arguments and sets the
  // launch ranges.
  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  // The launch, timed or probed when the diagnostics ask for it.
  ErrorCode runUnits(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

 private:
  bool construct(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const Op* op);
  std::shared_ptr<KernelWrap> build(const char* kernelName, const std::set<std::string>& options, uint32_t* maxSize);

  OpenCLBackend* mBackend;
  int mKd = 1, mKh = 1, mKw = 1;
  int mSd = 1, mSh = 1, mSw = 1;
  int mPd = 0, mPh = 0, mPw = 0;
  int mCout = 0;
  int mCin = 0;
  std::shared_ptr<cl::Buffer> mWeight;
  std::shared_ptr<cl::Buffer> mBias;
  std::shared_ptr<KernelWrap> mDirect;
  std::shared_ptr<KernelWrap> mTiled;
  std::shared_ptr<KernelWrap> mUnpacked;
  uint32_t mMaxWorkGroupSize[3] = {1, 1, 1};  // direct, tiled, unpacked input
  OptVariant mOpt[3];
  std::vector<uint32_t> mGlobalWorkSize{1, 1, 1};
  std::vector<uint32_t> mLocalWorkSize{1, 1, 1};
  uint32_t mChosenMaxWorkGroupSize = 1;
};

class Conv3DBufCreator : public NativeConv3DCreator<Conv3DBufExecution> {};

}  // namespace OpenCL

// Registers the creator for (Convolution3D, buffer memory); whether the key was free.
bool registerConv3DBufCreator();
// The Convolution3D timing report (standard error), and the same as an exit function.
void printConv3DTiming();
void printConv3DTimingAtExit();

}  // namespace MNN
