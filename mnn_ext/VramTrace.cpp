/*
 * Traces device-buffer requests once registered as the backend's acquisition hook, keeping the
 * environment switch in a file-scope flag that is read lazily.
 */
#include "mnn_ext/VramTrace.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "mnn/core/TensorUtils.hpp"
#include "mnn/opencl/OpenCLBackend.hpp"

namespace MNN {

namespace {

// -1 not read yet, 0 off, 1 on.
int gVramTrack = -1;

// Maps the backend's storage-type code to a short label; any code outside 0 to 3 prints "?".
const char* storageTag(int storageType) {
  switch (storageType) {
    case 0: return "STATIC";
    case 1: return "DYN";
    case 2: return "DYN_SEP";
    case 3: return "DYN_EXEC";
    default: return "?";
  }
}

}  // namespace

void traceVramAcquisition(const Tensor* tensor, int storageType, uint64_t bytes, bool bufferMode) {
  if (gVramTrack == -1) {
    const char* value = std::getenv("MNN_VRAM_TRACK");
    gVramTrack = value != nullptr && value[0] == '1' ? 1 : 0;
  }
  // Requests made in image memory are never printed, even with the switch on.
  if (gVramTrack != 1 || !bufferMode) return;
  // The size is the 64-bit request (element count times bytes per element), printed whole.
  const Tensor::InsideDescribe* des = TensorUtils::getDescribe(tensor);
  const int dims = tensor->dimensions();
  // Bytes are right-aligned in ten columns and the tag left-aligned in eight, so successive lines
  // line up; the enum fields print as their integer values.
  std::fprintf(stderr, "[VRAM] alloc %10" PRIu64 " B  %-8s usage=%d memType=%d fmt=%d dim=%d shape=(", bytes,
               storageTag(storageType), static_cast<int>(des->usage), static_cast<int>(des->memoryType),
               static_cast<int>(des->dimensionFormat), dims);
  // Extents are separated by commas with none after the last: a 1×3×224×224 tensor prints
  // (1,3,224,224) and a tensor with no dimensions prints ().
  for (int i = 0; i < dims; ++i) std::fprintf(stderr, "%d%s", tensor->length(i), i + 1 < dims ? "," : "");
  std::fprintf(stderr, ")\n");
}

void registerVramTrace() { OpenCL::OpenCLBackend::setAcquireTrace(&traceVramAcquisition); }

}  // namespace MNN
