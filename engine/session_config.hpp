#pragma once

#include <cstdint>
#include <string>

namespace zorp {

// MNN forward-type codes the engine deals with; 1, 3 and 7 are GPU types.
constexpr int32_t kForwardCpu = 0;
constexpr int32_t kForwardMetal = 1;
constexpr int32_t kForwardOpenCL = 3;
constexpr int32_t kForwardVulkan = 7;

// Device selection handed to MNN's GPU runtime as the backend configuration's shared context.
// The layout is the one MNN's OpenCL runtime reads: device, platform, platform count, context.
struct DeviceContext {
  int32_t device = 0;
  int32_t platform = 0;
  int32_t platform_count = 0;  // always 0: the runtime counts the platforms itself
  void* context = nullptr;     // always none: the runtime makes its own context
};

// What an engine construction settles for its session, from its arguments and the environment.
struct SessionSettings {
  int32_t forward_type = kForwardCpu;
  // GPU types: the GPU mode bits (one tuning level, plus 64 for buffer memory); CPU: the thread
  // count.
  int32_t mode = 1;
  int32_t precision = 1;  // 0 normal, 1 high, 2 low
  bool has_device_context = false;
  DeviceContext device_context;
};

// Forward type of a device text (exact, case-sensitive). An unusable text falls back to the CPU,
// with a warning when verbose.
int32_t parse_device(const std::string& device, bool verbose);

bool is_gpu_forward_type(int32_t forward_type);

// "metal", "opencl", "vulkan" or "cpu".
const char* forward_type_name(int32_t forward_type);

// Sets ZORP_DISABLE_GEOM_CONV3D and ZORP_DISABLE_GEOM_DECONV3D to "1" where they are unset, so
// that MNN's one-time registrations keep 3-D convolutions whole unless the user said otherwise.
void set_geometry_switch_defaults();

// GPU mode bits of a GPU forward type from ZORPIZE_TUNE and the buffer option.
int32_t gpu_mode_for(int32_t forward_type, bool buffer);

// Precision from the half-precision option and ZORPIZE_PRECISION.
int32_t precision_for(bool fp16);

// Device choice, forward type, mode and precision of one engine, in construction order. For
// Vulkan with a chosen device this sets MNN_VULKAN_DEVICE.
SessionSettings settle_session(const std::string& device, int32_t threads, int32_t platform,
                               int32_t device_index, bool explicit_selection, bool fp16, bool buffer,
                               bool verbose);

}  // namespace zorp
