// A small OpenCL harness for running one program's kernels directly on the portable CPU device
// (PoCL), with the float precision macros that the runtime's kernel build defines.
#pragma once

#include "mnn/opencl/OpenCLRuntime.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorp_test {

class ClKernelHarness {
 public:
  // Finds the PoCL platform's first device; ok() is false when there is none.
  ClKernelHarness() {
    cl_uint count = 0;
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return;
    std::vector<cl_platform_id> platforms(count);
    clGetPlatformIDs(count, platforms.data(), nullptr);
    for (cl_platform_id p : platforms) {
      char name[256] = {};
      clGetPlatformInfo(p, CL_PLATFORM_NAME, sizeof(name) - 1, name, nullptr);
      if (std::strstr(name, "Portable Computing Language") == nullptr) continue;
      if (clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr) != CL_SUCCESS) continue;
      cl_int err = 0;
      context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
      if (err != CL_SUCCESS) return;
      queue_ = clCreateCommandQueue(context_, device_, 0, &err);
      if (err != CL_SUCCESS) return;
      break;
    }
  }
  ~ClKernelHarness() {
    for (auto& k : kernels_) clReleaseKernel(k.second);
    for (auto& p : programs_) clReleaseProgram(p.second);
    if (queue_) clReleaseCommandQueue(queue_);
    if (context_) clReleaseContext(context_);
  }
  ClKernelHarness(const ClKernelHarness&) = delete;
  ClKernelHarness& operator=(const ClKernelHarness&) = delete;

  bool ok() const { return queue_ != nullptr; }
  cl_context context() const { return context_; }
  cl_command_queue queue() const { return queue_; }

  // Float storage and arithmetic: the runtime's options for high precision.
  static std::string floatOptions() {
    std::string options;
    for (const std::string& option : MNN::OpenCL::precisionOptions(1)) options += option + " ";
    return options;
  }

  // The kernel, built once per (source, options); null with the build log in `log` on failure.
  cl_kernel kernel(const char* source, const std::string& kernelName, const std::string& extraOptions,
                   std::string* log) {
    const std::string options = floatOptions() + " " + extraOptions;
    const std::string key = kernelName + "|" + options + "|" + std::to_string(reinterpret_cast<uintptr_t>(source));
    auto found = kernels_.find(key);
    if (found != kernels_.end()) return found->second;
    const std::string programKey = options + "|" + std::to_string(reinterpret_cast<uintptr_t>(source));
    cl_program program = nullptr;
    auto p = programs_.find(programKey);
    if (p != programs_.end()) {
      program = p->second;
    } else {
      cl_int err = 0;
      program = clCreateProgramWithSource(context_, 1, &source, nullptr, &err);
      if (err != CL_SUCCESS) return nullptr;
      if (clBuildProgram(program, 1, &device_, options.c_str(), nullptr, nullptr) != CL_SUCCESS) {
        size_t size = 0;
        clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
        std::string text(size, '\0');
        clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, size, &text[0], nullptr);
        if (log) *log = text;
        clReleaseProgram(program);
        return nullptr;
      }
      programs_[programKey] = program;
    }
    cl_int err = 0;
    cl_kernel k = clCreateKernel(program, kernelName.c_str(), &err);
    if (err != CL_SUCCESS) return nullptr;
    kernels_[key] = k;
    return k;
  }

  // A device buffer holding `data`; released by the caller with clReleaseMemObject.
  cl_mem upload(const std::vector<float>& data) {
    cl_int err = 0;
    cl_mem mem = clCreateBuffer(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, data.size() * sizeof(float),
                                const_cast<float*>(data.data()), &err);
    return err == CL_SUCCESS ? mem : nullptr;
  }
  std::vector<float> download(cl_mem mem, size_t count) {
    std::vector<float> data(count);
    clEnqueueReadBuffer(queue_, mem, CL_TRUE, 0, count * sizeof(float), data.data(), 0, nullptr, nullptr);
    return data;
  }

  // Sets int and buffer arguments in order and launches with the global range rounded up to
  // the local range; the OR of all return codes.
  struct Arg {
    Arg(int v) : isMem(false), i(v) {}  // NOLINT(runtime/explicit)
    Arg(cl_mem m) : isMem(true), mem(m) {}  // NOLINT(runtime/explicit)
    bool isMem;
    int i = 0;
    cl_mem mem = nullptr;
  };
  cl_int run(cl_kernel k, const std::vector<Arg>& args, const size_t global[3], const size_t local[3]) {
    cl_int rc = 0;
    for (cl_uint a = 0; a < args.size(); ++a) {
      rc |= args[a].isMem ? clSetKernelArg(k, a, sizeof(cl_mem), &args[a].mem)
                          : clSetKernelArg(k, a, sizeof(int), &args[a].i);
    }
    size_t rounded[3];
    for (int d = 0; d < 3; ++d) rounded[d] = (global[d] + local[d] - 1) / local[d] * local[d];
    rc |= clEnqueueNDRangeKernel(queue_, k, 3, nullptr, rounded, local, 0, nullptr, nullptr);
    rc |= clFinish(queue_);
    return rc;
  }

 private:
  cl_device_id device_ = nullptr;
  cl_context context_ = nullptr;
  cl_command_queue queue_ = nullptr;
  std::map<std::string, cl_program> programs_;
  std::map<std::string, cl_kernel> kernels_;
};

}  // namespace zorp_test
