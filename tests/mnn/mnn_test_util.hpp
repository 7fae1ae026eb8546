// Helpers of the runtime's tests: reading fixture files, running a model through the public
// API, comparing scores.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <MNN/GeometrySwitch.hpp>
#include <MNN/Interpreter.hpp>

#include "mnn/core/CPUBackend.hpp"

namespace zorp_test {

// Sets the 3-D convolution geometry switch of a test program before its first session: the
// decomposition when the program is built with ZORP_TEST_GEOMETRY=1, else the runtime's own
// 3-D convolutions. False when a session already made the registrations.
inline bool setTestGeometry() {
#if defined(ZORP_TEST_GEOMETRY) && ZORP_TEST_GEOMETRY
  return MNN::setConv3DGeometryRegistration(&MNN::registerConv3DGeometryDefault);
#else
  return MNN::setConv3DGeometryRegistration([] {});
#endif
}

inline std::string fixture(const std::string& relative) { return std::string(ZORP_FIXTURES) + "/" + relative; }

// The model fixtures with their inputs and both reference outputs (tests/fixtures/README.md).
struct FixtureCase {
  const char* name;
  const char* model;
  const char* input;
  std::vector<int> shape;
  const char* mnnScores;
  const char* torchScores;
  bool reference;  // small enough for the (slow) reference path as well
};

inline const std::vector<FixtureCase>& fixtureCases() {
  static const std::vector<FixtureCase> cases = {
      {"tiny0", "tiny_unet/tiny_unet_fp32.mnn", "tiny_unet/tiny_unet_in0_24x32x20.f32", {1, 1, 24, 32, 20},
       "tiny_unet/tiny_unet_out0_mnn.f32", "tiny_unet/tiny_unet_out0_torch.f32", true},
      {"tiny1", "tiny_unet/tiny_unet_fp32.mnn", "tiny_unet/tiny_unet_in1_36x28x28.f32", {1, 1, 36, 28, 28},
       "tiny_unet/tiny_unet_out1_mnn.f32", "tiny_unet/tiny_unet_out1_torch.f32", false},
      {"unet32", "unet32/unet32_fp32.mnn", "unet32/unet32_in_48x48x32.f32", {1, 1, 48, 48, 32},
       "unet32/unet32_out_mnn.f32", "unet32/unet32_out_torch.f32", false},
  };
  return cases;
}

// A fixture that cannot be read ends the test with its path (gtest reports the exception).
inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test fixture " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<float> readFloats(const std::string& path) {
  const std::vector<uint8_t> bytes = readBytes(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

inline double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
    if (!(d <= worst)) worst = d;  // NaN counts as the worst
  }
  return worst;
}

struct InterpreterDeleter {
  void operator()(MNN::Interpreter* net) const { MNN::Interpreter::destroy(net); }
};
using InterpreterPtr = std::unique_ptr<MNN::Interpreter, InterpreterDeleter>;

// Loads a fixture model; a model that does not load ends the test with its path.
inline InterpreterPtr loadModel(const std::string& path) {
  InterpreterPtr net(MNN::Interpreter::createFromFile(path.c_str()));
  if (!net) throw std::runtime_error("cannot load test model " + path);
  return net;
}

struct RunOptions {
  int threads = 1;
  bool reference = false;
};

inline MNN::ScheduleConfig cpuConfig(const RunOptions& options, MNN::BackendConfig* backend) {
  MNN::ScheduleConfig config;
  config.type = MNN_FORWARD_CPU;
  config.numThread = options.threads;
  backend->flags = options.reference ? MNN::kCPUFlagReference : 0;
  config.backendConfig = backend;
  return config;
}

// Runs the model on one input: resize the first input to `shape`, run, copy the first output
// out channel-first. Empty on any failure (with the reason in *error).
// Optional callbacks around every operator of the run; the run then waits for each operator.
struct RunCallbacks {
  MNN::TensorCallBackWithInfo before;
  MNN::TensorCallBackWithInfo after;
};

inline std::vector<float> runModelWith(MNN::Interpreter* net, const MNN::ScheduleConfig& config,
                                       const std::vector<int>& shape, const std::vector<float>& input,
                                       std::string* error, std::vector<int>* outShape = nullptr,
                                       const RunCallbacks* callbacks = nullptr) {
  MNN::Session* session = net->createSession(config);
  if (session == nullptr) {
    *error = "createSession failed";
    return {};
  }
  MNN::Tensor* in = net->getSessionInput(session, nullptr);
  net->resizeTensor(in, shape);
  net->resizeSession(session);
  int status = -1;
  net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
  if (status != 0) {
    *error = "resize failed: " + net->getResizeError(session);
    net->releaseSession(session);
    return {};
  }
  std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(shape, const_cast<float*>(input.data()), MNN::Tensor::CAFFE));
  if (!in->copyFromHostTensor(host.get())) {
    *error = "copyFromHostTensor failed";
    return {};
  }
  const MNN::ErrorCode code =
      callbacks == nullptr ? net->runSession(session)
                           : net->runSessionWithCallBackInfo(session, callbacks->before, callbacks->after, true);
  if (code != MNN::NO_ERROR) {
    *error = "runSession returned " + std::to_string(code);
    return {};
  }
  MNN::Tensor* out = net->getSessionOutput(session, nullptr);
  std::vector<float> result(static_cast<size_t>(out->elementSize()));
  std::unique_ptr<MNN::Tensor> hostOut(MNN::Tensor::create<float>(out->shape(), result.data(), MNN::Tensor::CAFFE));
  if (!out->copyToHostTensor(hostOut.get())) {
    *error = "copyToHostTensor failed";
    return {};
  }
  if (outShape != nullptr) *outShape = out->shape();
  net->releaseSession(session);
  return result;
}

inline std::vector<float> runModel(MNN::Interpreter* net, const std::vector<int>& shape, const std::vector<float>& input,
                                   const RunOptions& options, std::string* error, std::vector<int>* outShape = nullptr) {
  MNN::BackendConfig backend;
  return runModelWith(net, cpuConfig(options, &backend), shape, input, error, outShape);
}

}  // namespace zorp_test
