// Basic macros of the runtime's public interface: symbol visibility and the diagnostic printers.
#pragma once

#include <cstdio>

#if defined(_MSC_VER)
#define MNN_PUBLIC __declspec(dllexport)
#else
#define MNN_PUBLIC __attribute__((visibility("default")))
#endif

// Notices go to standard output (as the runtime's own notices always have); errors to standard
// error, so that a caller can separate the two streams.
#define MNN_PRINT(...) std::fprintf(stdout, __VA_ARGS__)
#define MNN_ERROR(...) std::fprintf(stderr, __VA_ARGS__)

#define MNN_VERSION_MAJOR 2
#define MNN_VERSION_MINOR 0
#define MNN_VERSION_PATCH 0
