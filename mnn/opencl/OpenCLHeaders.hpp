// The OpenCL C++ bindings as the runtime uses them: the OpenCL 1.2 API (which every device of
// interest offers), error codes instead of exceptions.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#ifndef CL_HPP_TARGET_OPENCL_VERSION
#define CL_HPP_TARGET_OPENCL_VERSION 120
#endif
#ifndef CL_HPP_MINIMUM_OPENCL_VERSION
#define CL_HPP_MINIMUM_OPENCL_VERSION 120
#endif

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <CL/opencl.hpp>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <cstdio>

// Prints the runtime's line for a failed OpenCL call (code and what was being done) to the
// standard output; does nothing for CL_SUCCESS.
#define MNN_CHECK_CL_SUCCESS(error, info)                                                   \
  do {                                                                                      \
    const cl_int mnnClCode_ = (error);                                                      \
    if (mnnClCode_ != CL_SUCCESS) std::printf("CL ERROR CODE : %d, info:%s \n", mnnClCode_, (info)); \
  } while (0)
