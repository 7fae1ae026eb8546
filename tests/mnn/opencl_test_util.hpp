// Sessions and backends on the machine's OpenCL CPU device (PoCL), selected explicitly: the
// runtime's automatic choice never takes a CPU device. One runtime is shared by a test program
// (the device's programs are compiled once per process), with tuning off.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>
#include <MNN/MNNForwardType.h>

#include "mnn/core/Registration.hpp"
#include "mnn/opencl/OpenCLBackend.hpp"
#include "mnn/opencl/OpenCLRuntime.hpp"

namespace zorp_test {

// Platform and device indices of the first CPU device of any OpenCL platform; false when there
// is none.
inline bool findOpenCLCpuDevice(MNN::MNNDeviceContext* selection) {
  std::vector<cl::Platform> platforms;
  if (cl::Platform::get(&platforms) != CL_SUCCESS) return false;
  for (size_t p = 0; p < platforms.size(); ++p) {
    std::vector<cl::Device> devices;
    if (platforms[p].getDevices(CL_DEVICE_TYPE_ALL, &devices) != CL_SUCCESS) continue;
    for (size_t d = 0; d < devices.size(); ++d) {
      if (devices[d].getInfo<CL_DEVICE_TYPE>() & CL_DEVICE_TYPE_CPU) {
        selection->platformId = static_cast<int32_t>(p);
        selection->deviceId = static_cast<int32_t>(d);
        return true;
      }
    }
  }
  return false;
}

// A schedule for an OpenCL session on the CPU device in buffer memory with tuning off; the
// records live in the caller's `backend` and `selection`. Fails the test (throws) when the
// machine has no OpenCL CPU device.
inline MNN::ScheduleConfig openclConfig(MNN::BackendConfig* backend, MNN::MNNDeviceContext* selection,
                                        int precision = MNN::BackendConfig::Precision_High,
                                        int mode = MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER) {
  if (!findOpenCLCpuDevice(selection)) throw std::runtime_error("no OpenCL CPU device (PoCL) on this machine");
  MNN::ScheduleConfig config;
  config.type = MNN_FORWARD_OPENCL;
  config.mode = mode;
  config.numThread = 1;
  backend->precision = static_cast<MNN::BackendConfig::PrecisionMode>(precision);
  backend->sharedContext = selection;
  config.backendConfig = backend;
  return config;
}

// An OpenCL backend on the CPU device, made through the registered runtime creator (the
// runtime's registrations are run first). Null when there is no such device.
struct OpenCLTestBackend {
  std::unique_ptr<MNN::Runtime> runtime;
  std::unique_ptr<MNN::OpenCL::OpenCLBackend> backend;
};
inline OpenCLTestBackend makeOpenCLTestBackend(int precision = MNN::BackendConfig::Precision_High,
                                               int mode = MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER) {
  MNN::initRuntimeRegistrations();
  OpenCLTestBackend result;
  MNN::MNNDeviceContext selection;
  if (!findOpenCLCpuDevice(&selection)) return result;
  MNN::BackendConfig config;
  config.precision = static_cast<MNN::BackendConfig::PrecisionMode>(precision);
  config.sharedContext = &selection;
  MNN::Backend::Info info;
  info.type = MNN_FORWARD_OPENCL;
  info.gpuMode = mode;
  info.user = &config;
  const MNN::RuntimeCreator* creator = MNN::MNNGetExtraRuntimeCreator(MNN_FORWARD_OPENCL);
  if (creator == nullptr) return result;
  result.runtime.reset(creator->onCreate(info));
  if (!result.runtime) return result;
  result.backend.reset(static_cast<MNN::OpenCL::OpenCLBackend*>(result.runtime->onCreate(&config)));
  return result;
}

}  // namespace zorp_test
