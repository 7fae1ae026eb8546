// Counts the kernel launches of the OpenCL runtime: a test executable that links
// opencl_launch_counter.cpp sees every clEnqueueNDRangeKernel pass through the counter on its way
// to the OpenCL library.
#pragma once

namespace zorp_test {

// Kernel launches of this process so far.
long openclLaunches();

}  // namespace zorp_test
