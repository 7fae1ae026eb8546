// The engine over the MNN runtime: one interpreter with one session, resized once to the patch.
#include <MNN/GeometrySwitch.hpp>
#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/make_engine.hpp"
#include "engine/profiling.hpp"
#include "engine/session_config.hpp"
#include "engine/tuning_cache.hpp"
#include "mnn/core/AvailableMemory.hpp"
#include "mnn/core/HostMemoryPool.hpp"
#include "mnn/core/StopQuery.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn_ext/Conv3DGeometryRegistration.hpp"
#include "mnn_ext/OpenCLAdditions.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"

namespace zorp {
namespace {

struct TensorDeleter {
  void operator()(MNN::Tensor* tensor) const { MNN::Tensor::destroy(tensor); }
};
using TensorPtr = std::unique_ptr<MNN::Tensor, TensorDeleter>;

std::string join_extents(const std::vector<int>& extents) {
  std::string out;
  for (size_t i = 0; i < extents.size(); ++i) {
    if (i != 0) out += ",";
    out += std::to_string(extents[i]);
  }
  return out;
}

// A patch suggestion for a retry: only patches smaller than the one that failed.
std::string smaller_patches(const int64_t patch[3]) {
  static const int64_t kPresets[2][3] = {{192, 192, 128}, {128, 128, 96}};
  std::string out;
  for (const auto& p : kPresets) {
    if (p[0] > patch[0] || p[1] > patch[1] || p[2] > patch[2]) continue;
    if (p[0] == patch[0] && p[1] == patch[1] && p[2] == patch[2]) continue;
    out += std::string(out.empty() ? "" : " or ") + "opts.patch=[" + std::to_string(p[0]) + " " +
           std::to_string(p[1]) + " " + std::to_string(p[2]) + "]";
  }
  return out;
}

class MnnEngine final : public Engine {
 public:
  MnnEngine(const std::string& model_path, const int64_t patch[3], int32_t threads, const std::string& device,
            int32_t platform, int32_t device_index, bool explicit_selection, bool fp16, bool buffer,
            bool verbose);
  ~MnnEngine() override;
  MnnEngine(const MnnEngine&) = delete;
  MnnEngine& operator=(const MnnEngine&) = delete;

  void run_tile(const float* patch, float* scores) override;
  ScoreView run_tile_in_place(const float* patch) override;
  int64_t num_classes() const override { return class_count_; }

 private:
  std::string resize_failure(int32_t status, std::string cause) const;
  void copy_in(const float* patch);
  void run_session();
  void copy_out(float* scores);

  std::shared_ptr<MNN::Interpreter> interpreter_;
  MNN::Session* session_ = nullptr;
  MNN::Tensor* input_ = nullptr;
  MNN::Tensor* output_ = nullptr;
  // The input's and the output's shapes: the patch is read and the scores are written straight
  // from and into the caller's buffers, so no host copy of either is kept.
  std::vector<int> input_shape_;
  std::vector<int> output_shape_;
  int64_t patch_[3];
  int64_t class_count_ = 0;
  std::string cache_path_;
  // Whether the output lies in host memory in a layout the caller reads directly (CPU sessions),
  // and whether that layout is channels-last.
  bool lends_scores_ = false;
  bool channels_last_ = false;
};

MnnEngine::MnnEngine(const std::string& model_path, const int64_t patch[3], int32_t threads,
                     const std::string& device, int32_t platform, int32_t device_index,
                     bool explicit_selection, bool fp16, bool buffer, bool verbose)
    : patch_{patch[0], patch[1], patch[2]} {
  const std::string patch_text =
      std::to_string(patch_[0]) + "x" + std::to_string(patch_[1]) + "x" + std::to_string(patch_[2]);
  for (int64_t extent : patch_) {
    if (extent < 1 || extent > std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error("MNN: invalid patch extents " + patch_text + " for " + model_path);
    }
  }

  // The geometry switch is read when MNN makes its one-time registrations at the first session
  // of the process; set its defaults and install it before any MNN call.
  set_geometry_switch_defaults();
  MNN::setConv3DGeometryRegistration(&MNN::registerConv3DGeometry);
  MNN::installOpenCLAdditions();
  // The preparation's long steps that no operator callback covers (faulting in the session's
  // memory, tuning OpenCL kernels) cut their work short on an interrupt; it is raised below.
  MNN::setStopQuery(&interrupt_requested);

  const bool timing = std::getenv("ZORPIZE_PHASE") != nullptr || std::getenv("ZORPIZE_OP_PROFILE") != nullptr;

  const auto t0 = ProfileClock::now();
  std::string load_error;
  interpreter_.reset(MNN::Interpreter::createFromFile(model_path.c_str(), &load_error), MNN::Interpreter::destroy);
  if (!interpreter_) throw ModelLoadError(model_path, load_error.empty() ? "unknown reason" : load_error);
  if (timing) {
    std::fprintf(stderr, "[mnn-ctor] createFromFile (parse %s): %.1f ms\n", model_path.c_str(),
                 elapsed_ms(t0, ProfileClock::now()));
  }

  const SessionSettings settings =
      settle_session(device, threads, platform, device_index, explicit_selection, fp16, buffer, verbose);
  const bool gpu = is_gpu_forward_type(settings.forward_type);

  MNN::BackendConfig backend_config;
  backend_config.memory = MNN::BackendConfig::Memory_Normal;
  backend_config.power = MNN::BackendConfig::Power_Normal;
  backend_config.precision = static_cast<MNN::BackendConfig::PrecisionMode>(settings.precision);
  DeviceContext device_context = settings.device_context;
  backend_config.sharedContext = settings.has_device_context ? &device_context : nullptr;

  MNN::ScheduleConfig config;
  config.type = static_cast<MNNForwardType>(settings.forward_type);
  // The thread count goes along for GPU types too: it is what the CPU runs with when the
  // runtime finds no usable device, exactly as for the CPU device.
  config.numThread = threads > 1 ? threads : 1;
  if (gpu) config.mode = settings.mode;
  config.path.mode = MNN::ScheduleConfig::Path::Op;
  config.backupType = MNN_FORWARD_CPU;
  config.backendConfig = &backend_config;

  cache_path_ =
      tuning_cache_path(settings.forward_type, settings.precision, model_path, platform, device_index);
  if (!cache_path_.empty()) {
    interpreter_->setCacheFile(cache_path_.c_str(), 128);
    interpreter_->setSessionMode(MNN::Interpreter::Session_Backend_Fix);
    if (verbose) log_info("mnn", "tuning cache: %s", cache_path_.c_str());
  }

  const auto t1 = ProfileClock::now();
  session_ = interpreter_->createSession(config);
  check_interrupt();
  if (session_ == nullptr) throw std::runtime_error("MNN: createSession failed for " + model_path);
  if (timing)
    std::fprintf(stderr, "[mnn-ctor] createSession: %.1f ms\n", elapsed_ms(t1, ProfileClock::now()));

  input_ = interpreter_->getSessionInput(session_, nullptr);
  if (input_ == nullptr) throw std::runtime_error("MNN: no input tensor in " + model_path);

  const std::vector<int> input_shape = {1, 1, static_cast<int>(patch_[0]), static_cast<int>(patch_[1]),
                                        static_cast<int>(patch_[2])};
  const auto t2 = ProfileClock::now();
  interpreter_->resizeTensor(input_, input_shape);
  interpreter_->resizeSession(session_);
  check_interrupt();
  int32_t status = 0;
  interpreter_->getSessionInfo(session_, MNN::Interpreter::RESIZE_STATUS, &status);
  if (status != 0) throw std::runtime_error(resize_failure(status, interpreter_->getResizeError(session_)));
  if (timing) {
    std::fprintf(stderr, "[mnn-ctor] resizeSession (buffer alloc + kernel build): %.1f ms\n",
                 elapsed_ms(t2, ProfileClock::now()));
  }

  output_ = interpreter_->getSessionOutput(session_, nullptr);
  if (output_ == nullptr) throw std::runtime_error("MNN: no output tensor in " + model_path);

  const std::vector<int> shape = output_->shape();
  if (shape.size() != 5 || shape[0] != 1) {
    throw std::runtime_error("MNN: unexpected output rank/batch for " + model_path + " (got [" +
                             join_extents(shape) + "]; expected [1, C, Z, Y, X])");
  }
  // The scores go straight into the caller's buffer of C x pz x py x px values, so the output
  // must have exactly the patch's extents.
  if (shape[2] != patch_[0] || shape[3] != patch_[1] || shape[4] != patch_[2]) {
    throw std::runtime_error("MNN: output extents of " + model_path + " do not match the " + patch_text +
                             " patch (got [" + join_extents(shape) + "]; expected [1, C, " +
                             std::to_string(patch_[0]) + ", " + std::to_string(patch_[1]) + ", " +
                             std::to_string(patch_[2]) + "])");
  }
  class_count_ = shape[1];
  output_shape_ = shape;

  // On the CPU the scores stay where the network's head wrote them; the caller's accumulation
  // reads them there instead of having them copied out class-major first.
  const halide_type_t type = output_->getType();
  if (output_->host<float>() != nullptr && type.code == halide_type_float && type.bits == 32 && type.lanes == 1) {
    const auto* des = MNN::TensorUtils::getDescribe(output_);
    if (des->dimensionFormat == MNN::MNN_DATA_FORMAT_NCHW) {
      lends_scores_ = true;
    } else if (des->dimensionFormat == MNN::MNN_DATA_FORMAT_NC4HW4 && des->pack == shape[1]) {
      lends_scores_ = true;
      channels_last_ = true;
    }
  }

  input_shape_ = input_shape;

  if (verbose) {
    const char* setting = gpu ? "gpu_mode" : "numThread";
    const char* name = forward_type_name(settings.forward_type);
    if (gpu && (explicit_selection || platform > 0 || device_index > 0)) {
      log_info("mnn", "%s device=%s[platform=%d,device=%d] %s=%d num_classes=%lld", model_path.c_str(), name,
               platform, device_index, setting, settings.mode, static_cast<long long>(class_count_));
    } else {
      log_info("mnn", "%s device=%s %s=%d num_classes=%lld", model_path.c_str(), name, setting, settings.mode,
               static_cast<long long>(class_count_));
    }
  }
}

// Why the session could not be prepared, and what to change. A shape the network cannot take
// (feature maps that do not line up where the network joins them) is a matter of the patch's
// extents, not of its size; memory, and a tensor too large to count, are a matter of size.
std::string MnnEngine::resize_failure(int32_t status, std::string cause) const {
  const std::string patch_text =
      std::to_string(patch_[0]) + "x" + std::to_string(patch_[1]) + "x" + std::to_string(patch_[2]);
  if (cause.empty()) cause = "no reason given; most likely out of memory";
  const std::string head = "MNN: failed to prepare the session for a " + patch_text + " patch (RESIZE_STATUS=" +
                           std::to_string(status) + ": " + cause + "). ";
  if (status == MNN::COMPUTE_SIZE_ERROR && cause.find("too large") == std::string::npos) {
    return head +
           "The network cannot take these patch extents: each extent must suit the network's "
           "down-sampling (the feature maps must halve evenly at every level, e.g. multiples of 32); "
           "change opts.patch.";
  }
  const std::string smaller = smaller_patches(patch_);
  return head + "Retry with a smaller patch" + (smaller.empty() ? " (opts.patch)" : ", e.g. " + smaller) +
         ", or with opts.lowmem=true where opts.patch is not given.";
}

MnnEngine::~MnnEngine() {
  if (session_ != nullptr && !cache_path_.empty()) {
    // Best effort: a cache that cannot be written (or memory that runs out while writing it)
    // must not end the host process from a destructor.
    try {
      interpreter_->updateCacheFile(session_, 0);
    } catch (...) {
    }
  }
  cache_path_.clear();
  interpreter_.reset();
}

void MnnEngine::copy_in(const float* patch) {
  // A borrowed host tensor over the caller's patch, which the runtime only reads.
  TensorPtr wrapper(
      MNN::Tensor::create(input_shape_, halide_type_of<float>(), const_cast<float*>(patch), MNN::Tensor::CAFFE));
  if (!wrapper || !input_->copyFromHostTensor(wrapper.get())) {
    throw std::runtime_error("MNN: copyFromHostTensor failed");
  }
}

void MnnEngine::copy_out(float* scores) {
  // A borrowed host tensor over the caller's buffer: the runtime converts the device layout to
  // channel-first order, so the scores land class-major with no further copy.
  TensorPtr wrapper(MNN::Tensor::create(output_shape_, halide_type_of<float>(), scores, MNN::Tensor::CAFFE));
  if (!wrapper || !output_->copyToHostTensor(wrapper.get())) {
    throw std::runtime_error("MNN: copyToHostTensor failed");
  }
}

void MnnEngine::run_session() {
  // The runtime asks after every operator whether to go on, so that an interrupt stops a long
  // tile within one operator.
  static const MNN::TensorCallBackWithInfo go_on = [](const std::vector<MNN::Tensor*>&,
                                                      const MNN::OperatorInfo*) {
    return !interrupt_requested();
  };
  const MNN::ErrorCode code = interpreter_->runSessionWithCallBackInfo(session_, nullptr, go_on, false);
  if (code == MNN::CALL_BACK_STOP) check_interrupt();
  if (code != MNN::NO_ERROR) {
    throw std::runtime_error("MNN: runSession failed with code " + std::to_string(static_cast<int>(code)));
  }
}

Engine::ScoreView MnnEngine::run_tile_in_place(const float* patch) {
  // The profiled road times the copy out, so it keeps it.
  if (!lends_scores_ || tile_profiling_on()) return ScoreView{};
  copy_in(patch);
  run_session();
  return ScoreView{output_->host<float>(), channels_last_};
}

void MnnEngine::run_tile(const float* patch, float* scores) {
  if (!tile_profiling_on()) {
    copy_in(patch);
    run_session();
    copy_out(scores);
    return;
  }

  const auto t0 = ProfileClock::now();
  copy_in(patch);
  const auto t1 = ProfileClock::now();
  op_profile_map();
  auto began = std::make_shared<ProfileClock::time_point>();
  const MNN::TensorCallBackWithInfo before = [began](const std::vector<MNN::Tensor*>& tensors,
                                                     const MNN::OperatorInfo* info) {
    return op_profile_before(tensors, info, *began);
  };
  const MNN::TensorCallBackWithInfo after = [began](const std::vector<MNN::Tensor*>& tensors,
                                                    const MNN::OperatorInfo* info) {
    return op_profile_after(tensors, info, *began) && !interrupt_requested();
  };
  const MNN::ErrorCode code = interpreter_->runSessionWithCallBackInfo(session_, before, after, false);
  check_interrupt();
  if (code != MNN::NO_ERROR) {
    throw std::runtime_error("MNN: runSession failed with code " + std::to_string(static_cast<int>(code)));
  }
  output_->wait(MNN::Tensor::MAP_TENSOR_READ, true);
  const auto t2 = ProfileClock::now();
  copy_out(scores);
  const auto t3 = ProfileClock::now();
  PhaseTotals& totals = phase_totals();
  totals.h2d_ms += elapsed_ms(t0, t1);
  totals.run_ms += elapsed_ms(t1, t2);
  totals.d2h_ms += elapsed_ms(t2, t3);
  totals.tiles += 1;
}

}  // namespace

std::unique_ptr<Engine> make_engine(const std::string& model_path, const int64_t patch[3], int32_t threads,
                                    const std::string& device, const EngineOptions& options, bool verbose) {
  return std::make_unique<MnnEngine>(model_path, patch, threads, device, options.gpu_platform, options.gpu,
                                     options.gpu_explicit, options.mnn_fp16, options.mnn_buffer, verbose);
}

void release_engine_memory() { MNN::HostMemoryPool::trim(); }

uint64_t kept_engine_memory() { return MNN::HostMemoryPool::idleBytes(); }

uint64_t available_host_memory() { return MNN::availableMemory(); }

}  // namespace zorp
