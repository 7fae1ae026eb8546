/*
 * Settles the MNN session settings of one engine: forward type, mode bits or thread count,
 * precision, and a GPU device context when one is needed. Device text comes from the caller.
 * Tuning level and precision can be overridden by ZORPIZE_TUNE and ZORPIZE_PRECISION. A Vulkan
 * device choice is passed through the MNN_VULKAN_DEVICE environment variable rather than a device
 * context.
 */
#include "engine/session_config.hpp"

#include <cstdlib>
#include <cstring>

#include "pipeline/log.hpp"

namespace zorp {
namespace {

// Each tuning level is a single bit and exactly one is chosen; kBufferMemory is added on top of it
// for non-Vulkan GPUs when buffer memory is asked for.
constexpr int32_t kTuneNone = 1;
constexpr int32_t kTuneHeavy = 2;
constexpr int32_t kTuneWide = 4;
constexpr int32_t kTuneNormal = 8;
constexpr int32_t kTuneFast = 16;
constexpr int32_t kBufferMemory = 64;

// A null value never matches, so an unset variable falls through to each caller's default.
bool equals(const char* value, const char* text) { return value != nullptr && std::strcmp(value, text) == 0; }

}  // namespace

int32_t parse_device(const std::string& device, bool verbose) {
  if (device == "cpu") return kForwardCpu;
  // Empty and "auto" both select OpenCL without probing for a device.
  if (device == "opencl" || device == "auto" || device.empty()) return kForwardOpenCL;
  if (device == "vulkan") return kForwardVulkan;
  if (device == "metal") {
    if (verbose) log_warn("[mnn] device=metal requested on non-Apple host; falling back to cpu");
    return kForwardCpu;
  }
  if (verbose) log_warn("[mnn] unknown device='%s'; falling back to cpu", device.c_str());
  return kForwardCpu;
}

bool is_gpu_forward_type(int32_t forward_type) {
  return forward_type == kForwardMetal || forward_type == kForwardOpenCL || forward_type == kForwardVulkan;
}

const char* forward_type_name(int32_t forward_type) {
  switch (forward_type) {
    case kForwardMetal:
      return "metal";
    case kForwardOpenCL:
      return "opencl";
    case kForwardVulkan:
      return "vulkan";
    default:
      return "cpu";
  }
}

void set_geometry_switch_defaults() {
  for (const char* name : {"ZORP_DISABLE_GEOM_CONV3D", "ZORP_DISABLE_GEOM_DECONV3D"}) {
    // An already set value, even an empty one, is kept; overwrite 0 keeps it as well.
    if (std::getenv(name) == nullptr) setenv(name, "1", 0);
  }
}

int32_t gpu_mode_for(int32_t forward_type, bool buffer) {
  const char* tune = std::getenv("ZORPIZE_TUNE");
  // Vulkan ignores the buffer option, and "none", "fast", "normal" or anything unknown all give
  // kTuneNone.
  if (forward_type == kForwardVulkan) {
    // Vulkan knows only these three levels, and no buffer bit.
    if (equals(tune, "wide")) return kTuneWide;
    if (equals(tune, "heavy")) return kTuneHeavy;
    return kTuneNone;
  }
  struct Level {
    const char* name;
    int32_t bits;
  };
  static const Level kLevels[] = {{"none", kTuneNone},
                                  {"fast", kTuneFast},
                                  {"normal", kTuneNormal},
                                  {"wide", kTuneWide},
                                  {"heavy", kTuneHeavy}};
  // At most one name matches, so the loop needs no break. Example: "normal" with buffer gives 8 +
  // 64 = 72; unset without buffer gives 16.
  int32_t level = kTuneFast;  // unset or unknown
  for (const Level& l : kLevels) {
    if (equals(tune, l.name)) level = l.bits;
  }
  return buffer ? level + kBufferMemory : level;
}

int32_t precision_for(bool fp16) {
  const char* value = std::getenv("ZORPIZE_PRECISION");
  // A recognised value overrides the option; otherwise fp16 gives 2 (low) and no fp16 gives 1
  // (high).
  if (equals(value, "high")) return 1;
  if (equals(value, "normal")) return 0;
  if (equals(value, "low")) return 2;
  return fp16 ? 2 : 1;
}

SessionSettings settle_session(const std::string& device, int32_t threads, int32_t platform,
                               int32_t device_index, bool explicit_selection, bool fp16, bool buffer,
                               bool verbose) {
  SessionSettings s;
  s.forward_type = parse_device(device, verbose);
  const bool gpu = is_gpu_forward_type(s.forward_type);
  // On the CPU a thread count of 1, 0 or less becomes 1.
  s.mode = gpu ? gpu_mode_for(s.forward_type, buffer) : (threads > 1 ? threads : 1);
  s.precision = precision_for(fp16);
  if (s.forward_type == kForwardVulkan) {
    // Device index 0 without an explicit selection leaves MNN_VULKAN_DEVICE as it is; otherwise it
    // is overwritten.
    if (explicit_selection || device_index > 0) {
      setenv("MNN_VULKAN_DEVICE", std::to_string(device_index).c_str(), 1);
    }
  } else if (gpu && (explicit_selection || platform > 0 || device_index > 0)) {
    s.has_device_context = true;
    s.device_context = DeviceContext{device_index, platform, 0, nullptr};
  }
  return s;
}

}  // namespace zorp
