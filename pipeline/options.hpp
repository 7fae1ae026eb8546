#pragma once

#include <cstdint>
#include <string>

namespace zorp {

// The engine part of a call's settings. The sliding window copies it per call and hands the copy
// to the engine factory once per fold; the MNN engine reads only gpu_platform, gpu,
// gpu_explicit, mnn_fp16 and mnn_buffer.
struct EngineOptions {
  int32_t cudnn_max_workspace = 1;
  int32_t arena_extend = 0;
  std::string cudnn_algo;
  uint64_t gpu_mem_limit = 0;
  int32_t gpu = 0;
  int32_t gpu_platform = 0;
  bool gpu_explicit = false;
  bool mnn_fp16 = false;
  bool mnn_buffer = true;
  bool arena = true;
  std::string engine_cache;
  int32_t extra_int = 0;
  std::string extra_text;
  bool extra_flag = true;
};

// The settings of one call, created with these defaults by the gateway and filled from the
// options struct. The *_set flags record which options the caller gave, so that the low-memory
// preset leaves them alone.
struct Options {
  std::string compute = "auto";
  int32_t thread = 0;
  int64_t patch[3] = {256, 256, 192};  // Z, Y, X
  float spacing = 0.75f;
  int64_t num_classes = 18;
  int64_t out_classes = 18;
  int32_t spm = 0;
  std::string trt_cache;
  bool verbose = true;
  EngineOptions engine;
  bool tpm = false;
  float tpm_t = 1.0f;
  bool upsample = false;
  bool lowmem = false;
  bool patch_set = false;
  bool thread_set = false;
  bool arena_set = false;
  bool cudnn_max_workspace_set = false;
  bool gpu_mem_limit_set = false;
};

}  // namespace zorp
