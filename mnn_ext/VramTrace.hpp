// The opt-in trace of device-buffer requests of the OpenCL backend (MNN_VRAM_TRACK).
#pragma once

#include <cstdint>

#include <MNN/Tensor.hpp>

namespace MNN {

// Installs the trace into the OpenCL backend's tensor-memory acquisition. An entry of the
// OpenCL registrations (see installOpenCLAdditions).
void registerVramTrace();

// What the backend calls at every acquisition: reads MNN_VRAM_TRACK at the first call of the
// process (on when it begins with "1"), and, when on and the backend runs in buffer memory,
// writes one "[VRAM] alloc" line for the request to the standard error stream.
void traceVramAcquisition(const Tensor* tensor, int storageType, uint64_t bytes, bool bufferMode);

}  // namespace MNN
