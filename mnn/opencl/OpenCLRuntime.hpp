// The OpenCL device of a session: device choice, context and command queue, device limits, and
// kernels built from the program table with the precision prelude. Everything that is costly to
// make (context, queue, compiled programs, tuned local sizes) lives once per device per process,
// so that a second session or engine on the same device compiles nothing it has compiled before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

#include "mnn/opencl/OpenCLHeaders.hpp"

namespace MNN {
namespace OpenCL {

// Memory kind of the backend's tensors (creators are registered per kind).
enum GpuMemObject { AUTO = 0, BUFFER = 1, IMAGE = 2 };

// How hard the local-size chooser searches (from the GPU mode's tuning bit).
enum TuneLevel { None = 0, Heavy = 1, Wide = 2, Normal = 3, Fast = 4 };

// A built kernel with the names it was built from.
class KernelWrap {
 public:
  KernelWrap(cl::Kernel kernel, std::string programName, std::string kernelName)
      : mKernel(std::move(kernel)), mProgramName(std::move(programName)), mKernelName(std::move(kernelName)) {}
  cl::Kernel& get() { return mKernel; }
  const std::string& programName() const { return mProgramName; }
  const std::string& kernelName() const { return mKernelName; }

 private:
  cl::Kernel mKernel;
  std::string mProgramName;
  std::string mKernelName;
};

struct DeviceState;

class OpenCLRuntime {
 public:
  // Opens a device. With a selection, the platform and device of those indices, whatever the
  // device type (a CPU device such as PoCL's included); without one, the first GPU or
  // accelerator device of the first platform that has one. Null when there is no such device
  // (the reason in *why).
  static std::shared_ptr<OpenCLRuntime> create(const MNNDeviceContext* selection, std::string* why);

  cl::Context& context();
  cl::CommandQueue& commandQueue();
  cl::Device& device();

  bool isSupportedFP16() const;
  // Largest single allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE) and the device's global memory.
  uint64_t maxAllocSize() const;
  uint64_t globalMemorySize() const;
  // Device limits on launches: work-items per work-group and per dimension.
  uint32_t maxWorkGroupSize() const;
  const std::vector<uint32_t>& maxWorkItemSizes() const;
  // A kernel's own limit on its work-group size (never above the device's); 0 on failure.
  uint32_t getMaxWorkGroupSize(const std::shared_ptr<KernelWrap>& kernel);

  const std::string& deviceName() const;
  // Device name, vendor, device version, driver version and platform: what a tuning cache must
  // have been made on to be used.
  const std::string& identity() const;

  // A kernel of a program of the program table, built with the options and the precision
  // prelude (0 normal: half storage, float arithmetic; 1 high: float; 2 low: half). The built
  // program is kept per (program, options) for the process. Null when the program is unknown or
  // does not build (MNN's messages on the standard output). The tensors are not read.
  std::shared_ptr<KernelWrap> buildKernel(const std::string& programName, const std::string& kernelName,
                                          const std::set<std::string>& buildOptions, int precision,
                                          const Tensor* input = nullptr, const Tensor* output = nullptr);
  std::shared_ptr<KernelWrap> buildKernelWithCache(const std::string& programName, const std::string& kernelName,
                                                   const std::set<std::string>& buildOptions, int precision,
                                                   const Tensor* input = nullptr, const Tensor* output = nullptr,
                                                   bool useCache = true);

  // Local sizes chosen by tuning, keyed by kernel, global sizes and program digest.
  bool findTunedLocalSize(const std::string& key, std::vector<uint32_t>* local) const;
  void recordTunedLocalSize(const std::string& key, const std::vector<uint32_t>& local);

  // The tuning-cache payload: device identity, compiled program binaries (keyed by program
  // digest and build options) and tuned local sizes.
  std::vector<uint8_t> makeCache();
  // Takes in a payload made by makeCache; false (with the reason) when it is damaged or was made
  // on another device or driver, in which case nothing of it is used.
  bool loadCache(const void* data, size_t size, std::string* why);

  // Programs compiled from source in this process, over all devices (a test hook: a second
  // engine must not add to it).
  static uint64_t programBuildCount();

  explicit OpenCLRuntime(std::shared_ptr<DeviceState> state);

 private:
  std::shared_ptr<DeviceState> mState;
};

// The build options of a precision level: the storage and arithmetic types the kernels are
// written against (FLOAT, FLOAT4, COMPUTE_FLOAT4, CONVERT_* ...), MNN_SUPPORT_FP16 for half.
std::set<std::string> precisionOptions(int precision);

}  // namespace OpenCL
}  // namespace MNN
