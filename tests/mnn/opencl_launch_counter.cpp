/*
 * Defines its own clEnqueueNDRangeKernel so that each kernel launch in the process bumps one
 * shared atomic counter and is then passed to the next definition the dynamic linker finds;
 * openclLaunches reads the count.
 */
#include "tests/mnn/opencl_launch_counter.hpp"

#include <dlfcn.h>

#include <atomic>

#include "mnn/opencl/OpenCLHeaders.hpp"

namespace {
std::atomic<long> gLaunches{0};
}  // namespace

// Every kernel launch of the runtime passes here on its way to the OpenCL library.
extern "C" CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel,
                                                                  cl_uint dims, const size_t* offset,
                                                                  const size_t* global, const size_t* local,
                                                                  cl_uint waits, const cl_event* waitList,
                                                                  cl_event* event) {
  using Enqueue = cl_int (*)(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*, const size_t*,
                             cl_uint, const cl_event*, cl_event*);
  // RTLD_NEXT looks up the next definition after this one, so the call is not routed back here;
  // the static lookup runs only on the first launch.
  static const Enqueue real = reinterpret_cast<Enqueue>(dlsym(RTLD_NEXT, "clEnqueueNDRangeKernel"));
  ++gLaunches;
  return real(queue, kernel, dims, offset, global, local, waits, waitList, event);
}

namespace zorp_test {

long openclLaunches() { return gLaunches.load(); }

}  // namespace zorp_test
