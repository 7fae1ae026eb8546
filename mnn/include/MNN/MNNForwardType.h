// Forward (device) types, GPU modes and the backend configuration of a session.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum {
  MNN_FORWARD_CPU = 0,
  MNN_FORWARD_METAL = 1,
  MNN_FORWARD_CUDA = 2,
  MNN_FORWARD_OPENCL = 3,
  MNN_FORWARD_AUTO = 4,
  MNN_FORWARD_NN = 5,
  MNN_FORWARD_OPENGL = 6,
  MNN_FORWARD_VULKAN = 7,
  MNN_FORWARD_ALL = 8,
} MNNForwardType;

// GPU mode bits (ScheduleConfig::mode for GPU forward types): one tuning level, optionally
// combined with a memory kind.
typedef enum {
  MNN_GPU_TUNING_NONE = 1 << 0,
  MNN_GPU_TUNING_HEAVY = 1 << 1,
  MNN_GPU_TUNING_WIDE = 1 << 2,
  MNN_GPU_TUNING_NORMAL = 1 << 3,
  MNN_GPU_TUNING_FAST = 1 << 4,
  MNN_GPU_MEMORY_BUFFER = 1 << 6,
  MNN_GPU_MEMORY_IMAGE = 1 << 7,
} MNNGpuMode;

namespace MNN {

// The device selection a GPU runtime reads from BackendConfig::sharedContext: an explicit
// platform and device (by index, in the platform's own order, any device type). Without it the
// OpenCL runtime considers GPU and accelerator devices only.
struct MNNDeviceContext {
  int32_t deviceId = 0;
  int32_t platformId = 0;
  int32_t platformSize = 0;  // not read: the runtime counts the platforms itself
  void* contextPtr = nullptr;  // not read: the runtime makes its own context
};

struct BackendConfig {
  enum MemoryMode { Memory_Normal = 0, Memory_High, Memory_Low };
  MemoryMode memory = Memory_Normal;

  enum PowerMode { Power_Normal = 0, Power_High, Power_Low };
  PowerMode power = Power_Normal;

  enum PrecisionMode { Precision_Normal = 0, Precision_High, Precision_Low };
  PrecisionMode precision = Precision_Normal;

  // A GPU backend reads a device-selection record from sharedContext; flags are free for
  // backend-specific options.
  union {
    void* sharedContext = nullptr;
    size_t flags;
  };
};

}  // namespace MNN
