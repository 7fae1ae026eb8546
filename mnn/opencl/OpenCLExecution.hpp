// Executions of the OpenCL backend. A CommonExecution is a list of kernel launches (units):
// its resize step calls the execution's encode step (which builds or picks kernels, binds
// their arguments and sets each unit's global and local sizes) and then rounds every global
// size up to a multiple of its local size, so kernels take their exact extents as arguments
// and end surplus work-items early. Its execute step enqueues the units in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mnn/core/Backend.hpp"
#include "mnn/opencl/OpenCLBackend.hpp"
#include "mnn/opencl/OpenCLRuntime.hpp"

namespace MNN {
struct Op;

namespace OpenCL {

// Local sizes for a 3-D (2-D) launch: with tune level None a fixed choice within the kernel's
// and the device's limits; otherwise candidates are timed once per (kernel, global sizes,
// program digest) and the fastest is kept in the runtime's tuning records (and so in the
// tuning cache). A stop requested while the candidates are timed (MNN::stopRequested) gives
// the fixed choice and records nothing. The kernel's arguments must be bound.
std::vector<uint32_t> localWS3DDefault(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& kernel, int tuneLevel,
                                       const std::string& programName);
std::vector<uint32_t> localWS2DDefault(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& kernel, int tuneLevel,
                                       const std::string& programName);

// Command recording (not done by this runtime): no effect.
void recordKernel3d(const std::shared_ptr<KernelWrap>& kernel, const std::vector<uint32_t>& gws,
                    const std::vector<uint32_t>& lws, OpenCLRuntime* runtime);
void recordKernel2d(const std::shared_ptr<KernelWrap>& kernel, const std::vector<uint32_t>& gws,
                    const std::vector<uint32_t>& lws, OpenCLRuntime* runtime);

class CommonExecution : public Execution {
 public:
  CommonExecution(Backend* backend, const Op* op);

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

  // The encode step: kernels, arguments, global and local sizes of the units.
  virtual ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;
  // The execute step: enqueues the units (a failed enqueue prints MNN's CL error line with the
  // operator type's name); returns NO_ERROR.
  virtual ErrorCode runUnits(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs);

 protected:
  struct Unit {
    std::shared_ptr<KernelWrap> kernel;
    cl::NDRange globalWorkSize;
    cl::NDRange localWorkSize;
  };
  OpenCLBackend* openCLBackend() const { return static_cast<OpenCLBackend*>(backend()); }

  // Binds the arguments of the unit's kernel with `bind` (which returns the ORed codes of its
  // clSetKernelArg calls; a failure prints MNN's CL error line with `info`), then sets the
  // unit's 2-D global sizes and the local sizes chosen for them.
  template <class Bind>
  void encodeUnit2D(Unit& unit, const char* programName, const std::vector<uint32_t>& gws, const char* info,
                    Bind bind) {
    OpenCLRuntime* runtime = openCLBackend()->getOpenCLRuntime();
    const cl_int ret = bind(unit.kernel->get());
    MNN_CHECK_CL_SUCCESS(ret, info);
    const std::vector<uint32_t> lws =
        localWS2DDefault(gws, runtime->getMaxWorkGroupSize(unit.kernel), runtime, unit.kernel->kernelName(),
                         unit.kernel, openCLBackend()->getCLTuneLevel(), programName);
    recordKernel2d(unit.kernel, gws, lws, runtime);
    unit.globalWorkSize = cl::NDRange(gws[0], gws[1]);
    unit.localWorkSize = cl::NDRange(lws[0], lws[1]);
  }

  std::vector<Unit> mUnits;
  const Op* mOp;
  int mOpType;
};

// Rounds each global size up to a multiple of the local size of its dimension (a local size
// below 2 counts as 1); local sizes that are all zero become the null range (the driver
// chooses).
void roundUpUnit(cl::NDRange* global, cl::NDRange* local);

}  // namespace OpenCL
}  // namespace MNN
