// The road of one segmentation call after the gateway: model resolution, the memory probe and
// the low-memory preset, the thread count and banner, then the image stages in order.
#include "mex/call_road.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/make_engine.hpp"
#include "mex/args.hpp"
#include "mex/output.hpp"
#include "models/resolve_model.hpp"
#include "pipeline/canonical.hpp"
#include "pipeline/class_output.hpp"
#include "pipeline/crop.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"
#include "pipeline/resample.hpp"
#include "pipeline/sliding_window.hpp"
#include "pipeline/volume.hpp"

namespace zorp {
namespace {

const char* const kVersion = "v0.2.0";
const int kModelType = 2;  // the MNN 3-D model family
const float kTileStep = 0.5f;  // tile step as a fraction of the patch

struct MemoryProbe {
  bool gpu_requested = false;
  uint32_t free_ram_mib = 0;
  int32_t free_vram_mib = 0;
  bool host_tight = false;
  bool gpu_tight = false;
  bool small_gpu = false;
};

// The host is tight on memory at or below this many MiB available.
constexpr uint32_t kTightHostMib = 14335;

// Available memory in whole MiB, 0 when unknown: the machine's MemAvailable, lowered to what the
// memory limits of the process's control groups leave (inside a container or a scheduler's job
// the machine's figure would plan calls that the group's OOM killer ends, host and all).
uint32_t free_ram_mib() {
  const uint64_t mib = available_host_memory() >> 20;
  return mib > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(mib);
}

// Free memory of the first GPU that nvidia-smi lists, in MiB; 0 when the command cannot run,
// prints nothing, or its first line holds no positive number.
int32_t free_vram_mib() {
  FILE* pipe = popen("nvidia-smi --query-gpu=memory.free --format=csv,noheader,nounits 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  char line[64] = {0};
  int32_t value = 0;
  if (std::fgets(line, sizeof line, pipe) != nullptr) {
    long long parsed = 0;
    if (std::sscanf(line, "%lld", &parsed) == 1 && parsed > 0 &&
        parsed <= std::numeric_limits<int32_t>::max()) {
      value = static_cast<int32_t>(parsed);
    }
  }
  pclose(pipe);
  return value;
}

MemoryProbe probe_memory(const Options& o) {
  MemoryProbe p;
  p.gpu_requested = o.compute == "auto" || o.compute == "opencl" || o.compute == "vulkan" ||
                    o.compute == "metal";
  p.free_ram_mib = free_ram_mib();
  p.free_vram_mib = p.gpu_requested ? free_vram_mib() : 0;
  p.host_tight = o.lowmem || (p.free_ram_mib >= 1 && p.free_ram_mib <= kTightHostMib);
  p.gpu_tight = (o.lowmem && p.gpu_requested) || (p.free_vram_mib >= 1 && p.free_vram_mib <= 12287);
  p.small_gpu = p.gpu_requested && p.free_vram_mib >= 1 && p.free_vram_mib <= 8191;
  return p;
}

// Shrinks what the caller did not set when memory is tight.
void apply_low_memory_preset(const MemoryProbe& p, Options& o) {
  if ((p.host_tight || p.gpu_tight) && !o.patch_set) {
    const int64_t small[3] = {128, 128, 96};
    const int64_t medium[3] = {192, 192, 128};
    const int64_t* chosen = p.small_gpu ? small : medium;
    for (int i = 0; i < 3; ++i) o.patch[i] = chosen[i];
  }
  if (p.host_tight && !o.arena_set) o.engine.arena = false;
  if (p.gpu_tight) {
    if (!o.cudnn_max_workspace_set) o.engine.cudnn_max_workspace = 0;
    if (!o.gpu_mem_limit_set) o.engine.gpu_mem_limit = 6442450944ull;
  }
}

// Replaces a thread count of 0 or less by the machine's; returns whether it did.
bool choose_thread_count(const MemoryProbe& p, Options& o) {
  if (o.thread > 0) return false;
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 4;
  const unsigned cap = p.host_tight ? 8u : 16u;
  o.thread = static_cast<int32_t>(n < cap ? n : cap);
  return true;
}

void print_banner(const MemoryProbe& p, const Options& o, bool auto_threads) {
  log_info("zorpize", "%s  device=%s  threads=%d%s%s%s%s", kVersion, o.compute.c_str(), o.thread,
           auto_threads ? " (auto)" : "", o.tpm ? "  tpm" : "", o.engine.arena ? "" : "  no-arena",
           o.lowmem ? "  lowmem" : "");
  if (p.host_tight || p.gpu_tight) {
    log_hint("lowmem preset applied (%s)", o.lowmem ? "opts.lowmem=true" : "memory-tight host detected");
  }
}

// The image in canonical order, converted to single precision, for each accepted class.
Volume canonical_volume(const mxArray* image, const int64_t dims[3], const AxisCodes& codes) {
  Volume v;
  const int64_t d0 = dims[0], d1 = dims[1], d2 = dims[2];
  const void* data = mxGetData(image);
  switch (mxGetClassID(image)) {
    case mxDOUBLE_CLASS: to_canonical(mxGetPr(image), d0, d1, d2, codes, v); break;
    case mxSINGLE_CLASS: to_canonical(static_cast<const float*>(data), d0, d1, d2, codes, v); break;
    case mxINT8_CLASS: to_canonical(static_cast<const int8_t*>(data), d0, d1, d2, codes, v); break;
    case mxUINT8_CLASS: to_canonical(static_cast<const uint8_t*>(data), d0, d1, d2, codes, v); break;
    case mxINT16_CLASS: to_canonical(static_cast<const int16_t*>(data), d0, d1, d2, codes, v); break;
    case mxUINT16_CLASS: to_canonical(static_cast<const uint16_t*>(data), d0, d1, d2, codes, v); break;
    case mxINT32_CLASS: to_canonical(static_cast<const int32_t*>(data), d0, d1, d2, codes, v); break;
    case mxUINT32_CLASS: to_canonical(static_cast<const uint32_t*>(data), d0, d1, d2, codes, v); break;
    default: break;
  }
  return v;
}

bool supported_image_class(const mxArray* image) {
  switch (mxGetClassID(image)) {
    case mxDOUBLE_CLASS:
    case mxSINGLE_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
      return true;
    default:
      return false;
  }
}

// What a call leaves for the next one, the sessions' storage and the pipeline's idle large
// blocks, stays mapped only while the machine has memory to spare by the probe's threshold (and
// the caller did not ask for low memory); otherwise it goes back to the system. Also when the
// call fails. Made before the call's first volume, so that it settles after the last is gone.
class KeptMemory {
 public:
  explicit KeptMemory(bool lowmem) : lowmem_(lowmem) {}
  ~KeptMemory() {
    try {
      settle_sessions();
      if (tight()) release_idle_blocks();
    } catch (...) {  // the memory could not even be probed: nothing is kept
      release_engine_memory();
      release_idle_blocks();
    }
  }
  KeptMemory(const KeptMemory&) = delete;
  KeptMemory& operator=(const KeptMemory&) = delete;
  // Once the sessions are done, before the outputs are made beside the scores.
  void settle_sessions() {
    if (sessions_settled_) return;
    sessions_settled_ = true;
    if (tight()) release_engine_memory();
  }

 private:
  bool tight() const { return lowmem_ || free_ram_mib() <= kTightHostMib; }
  bool lowmem_;
  bool sessions_settled_ = false;
};

// Bytes of `count` single-precision values, as a double: estimates may lie far beyond any
// machine without overflowing.
double floats(double count) { return count * static_cast<double>(sizeof(float)); }

// Whole MiB as a decimal figure; estimates beyond any machine are printed as they are, not
// converted to an integer type they may not fit.
std::string mib_text(double bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f MB", std::floor(bytes / 1048576.0));
  return text;
}

// Refuses a call whose estimated peak does not fit in the memory that was available when the
// call began, before anything of that size is allocated: the host would otherwise be killed by
// the system, or fail after minutes with "bad allocation".
void check_memory(double needed, const MemoryProbe& probe, const std::string& what, const std::string& advice) {
  if (probe.free_ram_mib == 0) return;  // unknown: nothing to compare with
  // Asked again at every check: the stages before hold what they made, and what they gave back
  // waits among the idle blocks, which the figure from the start of the call still counted.
  const double free_now = static_cast<double>(available_host_memory());
  // Storage kept from earlier stages and calls is taken again before fresh memory, or given
  // back: idle pipeline blocks wait beside the call's own buffers only while the call fits
  // without them.
  const double idle = static_cast<double>(idle_block_bytes());
  if (needed > free_now) release_idle_blocks();
  const double available = free_now + static_cast<double>(kept_engine_memory()) + idle;
  if (needed <= available) return;
  throw std::runtime_error("not enough memory for this call: it needs about " + mib_text(needed) + " (" + what +
                           ") but only " + mib_text(available) + " are available. " + advice);
}

// What shrinks the inference's peak: the low-memory preset picks a smaller patch only where the
// caller gave none, and changes nothing where it applies already (asked for, or a tight host).
std::string inference_advice(const Options& o, const MemoryProbe& p) {
  const bool preset_would_help = !o.patch_set && !p.host_tight && !p.gpu_tight;
  return std::string("Use a smaller opts.patch, a larger opts.spacing") +
         (preset_would_help ? ", or opts.lowmem=true." : ".");
}

// The peak of inference and output on a working grid: the working volume, the padded volume,
// the accumulator and weight sum, the tile buffers on both sides of the engine, and the output
// (on the upsampled canonical grid with the option upsample). Probabilities at the input's
// resolution first resample the scores into the crop box (`crop` voxels) beside the working
// scores, then fill the output through one canonical channel at a time beside that box.
double inference_peak(const std::array<int64_t, 3>& work, const Options& o, const int64_t dims[3],
                      const float voxel[3], double crop) {
  double grid = 1.0, padded = 1.0, patch = 1.0;
  for (int i = 0; i < 3; ++i) {
    grid *= static_cast<double>(work[static_cast<size_t>(i)]);
    padded *= static_cast<double>(std::max(work[static_cast<size_t>(i)], o.patch[i]));
    patch *= static_cast<double>(o.patch[i]);
  }
  const double classes = static_cast<double>(std::max<int64_t>(o.num_classes, 1));
  double image = static_cast<double>(dims[0]) * static_cast<double>(dims[1]) * static_cast<double>(dims[2]);
  if (o.upsample) {
    for (int i = 0; i < 3; ++i) image *= static_cast<double>(voxel[i]) / static_cast<double>(o.spacing);
  }
  const double output = o.tpm ? floats(image * static_cast<double>(std::max<int64_t>(o.out_classes, 1))) : image;
  // When the call returns, the host may copy the output array (Octave does), once the call's own
  // buffers are gone.
  const double returned = 2.0 * output;
  const double inference = floats(grid + padded * (classes + 2.0) + patch * (2.0 * classes + 2.0));
  if (o.tpm && !o.upsample) {
    return std::max({inference, floats(classes * (grid + crop)), floats(classes * crop + image) + output, returned});
  }
  return std::max({inference, floats(classes * grid) + output, returned});
}

std::string grid_text(const std::array<int64_t, 3>& work, const Options& o) {
  char text[200];
  std::snprintf(text, sizeof text, "working grid %lldx%lldx%lld at opts.spacing=%g mm, opts.patch=[%lld %lld %lld]",
                static_cast<long long>(work[0]), static_cast<long long>(work[1]), static_cast<long long>(work[2]),
                static_cast<double>(o.spacing), static_cast<long long>(o.patch[0]),
                static_cast<long long>(o.patch[1]), static_cast<long long>(o.patch[2]));
  return text;
}

}  // namespace

void call_road(const mxArray* image, const int64_t dims[3], const Affine& affine,
               std::vector<std::string>& models, Options& options, int nlhs, mxArray* plhs[]) {
  // Every model is resolved (and downloaded when needed) before anything else is looked at.
  // Models found in the cache (or downloaded into it): a file there that does not load is
  // named with the remedy.
  std::vector<std::string> cached;
  for (std::string& model : models) {
    const std::string spec = model;
    model = resolve_model(spec, options.verbose, kModelType);
    if (model != spec) cached.push_back(model);
    check_interrupt();
  }

  const MemoryProbe probe = probe_memory(options);
  apply_low_memory_preset(probe, options);
  const bool auto_threads = choose_thread_count(probe, options);
  KeptMemory kept_memory(options.lowmem);
  if (options.verbose) print_banner(probe, options, auto_threads);

  if (!supported_image_class(image)) {
    argument_error("zorpize:dtype", "img dtype not supported (try double, single, int16, etc.)");
  }
  check_affine(affine);
  // The canonical copy of the image and its crop come first.
  const double image_voxels =
      static_cast<double>(dims[0]) * static_cast<double>(dims[1]) * static_cast<double>(dims[2]);
  check_memory(floats(2.0 * image_voxels), probe, "a single-precision copy and crop of the image",
               "Free memory in this session, or pass a smaller image.");
  const AxisCodes codes = axis_codes(affine);
  Volume canonical = canonical_volume(image, dims, codes);
  const Affine grid_affine = canonical_affine(affine, codes, dims);

  OutputPlacement place{};
  place.canonical[0] = canonical.nz;
  place.canonical[1] = canonical.ny;
  place.canonical[2] = canonical.nx;
  for (int i = 0; i < 3; ++i) place.dims[i] = dims[i];
  place.codes = codes;

  check_interrupt();
  ForegroundCrop crop = crop_to_foreground(canonical);
  release(canonical.samples);
  place.lo[0] = crop.z_lo;
  place.lo[1] = crop.y_lo;
  place.lo[2] = crop.x_lo;
  place.hi[0] = crop.z_hi;
  place.hi[1] = crop.y_hi;
  place.hi[2] = crop.x_hi;

  zscore_normalize(crop.volume);

  // Voxel sizes of the canonical grid, slowest axis first: the absolute diagonal.
  const float voxel[3] = {std::fabs(grid_affine.m[2][2]), std::fabs(grid_affine.m[1][1]),
                          std::fabs(grid_affine.m[0][0])};
  const float spacing[3] = {options.spacing, options.spacing, options.spacing};
  const int64_t cropped[3] = {crop.volume.nz, crop.volume.ny, crop.volume.nx};
  const std::array<int64_t, 3> work = target_extents(cropped, voxel, spacing);
  if (options.upsample) {
    // The output grid is known now: one without a finite affine is refused before the work.
    const int64_t extents[3] = {work[0], work[1], work[2]};
    (void)upsample_grid(place, grid_affine, voxel, options.spacing, extents);
  }
  const double crop_voxels = static_cast<double>(crop.volume.samples.size());
  // The estimate below counts every class: an impossible class count is named as such first.
  check_class_count(options.num_classes);
  check_memory(inference_peak(work, options, dims, voxel, crop_voxels) + floats(crop_voxels), probe,
               grid_text(work, options), inference_advice(options, probe));
  check_interrupt();
  Volume working = resample_volume(crop.volume, work[0], work[1], work[2]);
  release(crop.volume.samples);

  ClassVolume scores;
  try {
    scores = sliding_window(working, models, options.patch, options.num_classes, options.thread, kTileStep,
                            options.verbose, options.compute, options.trt_cache, options.engine, make_engine);
  } catch (const ModelLoadError& e) {
    if (std::find(cached.begin(), cached.end(), e.path()) == cached.end()) throw;
    throw std::runtime_error(std::string(e.what()) + "\nThe file lies in the model cache: delete " + e.path() +
                             " and the next call downloads it again.");
  }
  release(working.samples);
  kept_memory.settle_sessions();

  assemble_outputs(std::move(scores), place, grid_affine, voxel, options, nlhs, plhs);
}

}  // namespace zorp
