// The CPU backend's convolution executions one at a time, against oneDNN's direct convolution
// on the same shapes and storage (channels-last), at the U-Net's layer shapes.
//
//   build-bench/bench/mnn/mnn_conv_bench [--threads 1,8] [--reps 5] [--cold] [--shapes CIN:COUT:D:H:W:K:S[:T[:F]],...]
//   (T: 1 for a transposed convolution; K kernel and S stride on all three axes; F: 1 for the
//   runtime reading its input through an instance normalisation's affine and leaky ReLU and
//   gathering its output's statistics, as inside the network; oneDNN still reads it plain;
//   --cold: weights and activations are evicted from the caches before each run, as the other
//   layers of a network evict them)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <MNN/GeometrySwitch.hpp>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/Registration.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUConvolutionFusion.hpp"
#include "mnn/cpu/OneDNNConvolution3D.hpp"
#include "bench/mnn/mnn_bench_util.hpp"
#include "mnn_model_generated.h"
#include "tests/mnn/mnn_model_builder.hpp"

namespace {

using mnn_bench::Clock;
using mnn_bench::split;

// A channels-last tensor of `shape` filled with values in [-1, 1).
std::unique_ptr<MNN::Tensor> channelsLast(const std::vector<int>& shape) {
  auto t = mnn_bench::packedTensor(shape, true, shape[1]);
  if (!t) return nullptr;
  float* p = t->host<float>();
  const int64_t count = t->elementSize();
  for (int64_t i = 0; i < count; ++i) p[i] = static_cast<float>((i * 2654435761u) % 1000) / 500.0f - 1.0f;
  return t;
}

struct Shape {
  int cin, cout, d, h, w, k, s;
  bool transposed;
  bool fused;
};

// Bytes written before each run with --cold: more than the caches hold, as the other layers'
// activations inside the network.
constexpr size_t kEvictBytes = size_t(256) << 20;

// Median time of `reps` runs of one execution (after one warm-up run); with `evict`, the caches
// are filled with other lines before each run.
double timeExecution(MNN::Execution* exe, MNN::CPUBackend& backend, const std::vector<MNN::Tensor*>& in,
                     const std::vector<MNN::Tensor*>& out, int reps, std::vector<char>* evict) {
  std::vector<double> times;
  for (int r = 0; r <= reps; ++r) {
    if (evict != nullptr) {
      // On threads of its own that end with it: an OpenMP team would go on spinning for several
      // milliseconds after the loop, on the cores the execution below runs on.
      char* e = evict->data();
      const int64_t bytes = static_cast<int64_t>(evict->size());
      const int64_t parts = std::max(1u, std::thread::hardware_concurrency());
      std::vector<std::thread> writers;
      for (int64_t k = 0; k < parts; ++k) {
        writers.emplace_back([=] {
          for (int64_t i = bytes * k / parts / 64 * 64; i < bytes * (k + 1) / parts; i += 64) {
            e[i] = static_cast<char>(e[i] + r);
          }
        });
      }
      for (std::thread& w : writers) w.join();
    }
    backend.onExecuteBegin();
    const auto t0 = Clock::now();
    exe->onExecute(in, out);
    const double ms = mnn_bench::msSince(t0);
    backend.onExecuteEnd();
    if (r > 0) times.push_back(ms);
  }
  return mnn_bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  std::string threadList = "1,8";
  int reps = 5;
  bool cold = false;
  std::string shapes =
      "32:32:96:96:64:3:1,64:32:96:96:64:3:1,64:64:48:48:32:3:1,128:64:48:48:32:3:1,128:128:24:24:32:3:1,"
      "8:8:32:32:24:3:1,16:16:16:16:12:3:1,32:32:96:96:64:3:2,64:32:48:48:32:3:2:1,128:64:24:24:32:3:2:1";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) threadList = argv[++i];
    else if (arg == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--shapes" && i + 1 < argc) shapes = argv[++i];
    else if (arg == "--cold") cold = true;
    else {
      std::fprintf(stderr, "usage: %s [--threads N,...] [--reps N] [--cold] [--shapes CIN:COUT:D:H:W:K:S[:T[:F]],...]\n", argv[0]);
      return 2;
    }
  }
  std::vector<char> evict(cold ? kEvictBytes : 0, 1);
  MNN::setConv3DGeometryRegistration([] {});
  MNN::initRuntimeRegistrations();
  std::printf("%-28s %3s | %10s %8s | %10s %8s | %6s\n", "shape (cin:cout:d:h:w:k:s)", "thr", "runtime ms", "GFLOP/s",
              "oneDNN ms", "GFLOP/s", "ratio");
  for (const std::string& text : split(shapes, ',')) {
    const std::vector<std::string> f = split(text, ':');
    if (f.size() < 7) return 2;
    Shape s{std::atoi(f[0].c_str()), std::atoi(f[1].c_str()), std::atoi(f[2].c_str()), std::atoi(f[3].c_str()),
            std::atoi(f[4].c_str()), std::atoi(f[5].c_str()), std::atoi(f[6].c_str()), f.size() > 7 && f[7] == "1", f.size() > 8 && f[8] == "1"};
    zorp_test::ConvSpec spec;
    spec.cin = s.cin;
    spec.cout = s.cout;
    spec.kernel = {s.k, s.k, s.k};
    spec.stride = {s.s, s.s, s.s};
    const int pad = s.k / 2;
    spec.pads = {pad, pad, pad, pad, pad, pad};
    if (s.transposed) spec.outPads = {s.s - 1, s.s - 1, s.s - 1};
    spec.weight = zorp_test::randomValues(static_cast<size_t>(s.cin) * s.cout * s.k * s.k * s.k, 1);
    spec.bias = zorp_test::randomValues(static_cast<size_t>(s.cout), 2);
    zorp_test::NetBuilder b;
    const std::vector<int> inShape = {1, s.cin, s.d, s.h, s.w};
    b.input("x", inShape);
    b.conv("conv", "x", "y", spec, s.transposed);
    const std::vector<uint8_t> model = b.finish();
    const MNN::Net* net = MNN::GetNet(model.data());
    const MNN::Op* op = nullptr;
    for (const MNN::Op* candidate : *net->oplists()) {
      if (candidate->type() == MNN::OpType_Convolution3D || candidate->type() == MNN::OpType_ConvTranspose3D) op = candidate;
    }
    MNN::Conv3DParams p;
    std::vector<int> outShape;
    std::string error;
    if (op == nullptr || !MNN::resolveConv3D(op, s.transposed, inShape, &p, &outShape, &error)) {
      std::fprintf(stderr, "%s: %s\n", text.c_str(), error.c_str());
      return 1;
    }
    auto in = channelsLast(inShape);
    auto out = channelsLast(outShape);
    // A fused read: the input through per-channel coefficients (scales then shifts) and a
    // leaky ReLU, the output's normalisation coefficients as a second output.
    auto coefficients = mnn_bench::packedTensor({1, 2 * s.cin}, false, 0);
    auto outCoefficients = mnn_bench::packedTensor({1, 2 * s.cout}, false, 0);
    for (int c = 0; c < 2 * s.cin; ++c) coefficients->host<float>()[c] = c < s.cin ? 1.5f : -0.25f;
    std::vector<MNN::Tensor*> runtimeIn = {in.get()};
    std::vector<MNN::Tensor*> runtimeOut = {out.get()};
    MNN::ConvFusion fusion;
    if (s.fused) {
      fusion.sources.push_back(MNN::ConvSource{0, 1, s.cin, true, 0.01f});
      fusion.statistics = true;
      runtimeIn.push_back(coefficients.get());
      runtimeOut.push_back(outCoefficients.get());
    }
    const MNN::Tensor* spatial = s.transposed ? in.get() : out.get();
    const double gflop = 2.0 * static_cast<double>(spatial->elementSize()) / spatial->length(1) * s.cin * s.cout *
                         static_cast<double>(p.kernelVolume()) / 1e9;
    for (const std::string& threadText : split(threadList, ',')) {
      const int threads = std::atoi(threadText.c_str());
      MNN::CPUBackend backend(threads, false);
      backend.onResizeBegin();
      std::unique_ptr<MNN::Execution> runtime(s.fused ? MNN::createCPUConvolution(p, fusion, &backend)
                                                      : backend.onCreate({in.get()}, {out.get()}, op));
      std::unique_ptr<MNN::Execution> onednn(
          MNN::createOneDNNConvolution3D({in.get()}, {out.get()}, op, &backend, s.transposed));
      if (!runtime || !onednn || runtime->onResize(runtimeIn, runtimeOut) != MNN::NO_ERROR ||
          onednn->onResize({in.get()}, {out.get()}) != MNN::NO_ERROR) {
        std::fprintf(stderr, "%s: cannot prepare the executions\n", text.c_str());
        return 1;
      }
      if (backend.onResizeEnd() != MNN::NO_ERROR) return 1;
      const double rt = timeExecution(runtime.get(), backend, runtimeIn, runtimeOut, reps, cold ? &evict : nullptr);
      const double dn = timeExecution(onednn.get(), backend, {in.get()}, {out.get()}, reps, cold ? &evict : nullptr);
      std::printf("%-28s %3d | %10.2f %8.0f | %10.2f %8.0f | %6.2f\n", text.c_str(), threads, rt, gflop / (rt / 1e3), dn,
                  gflop / (dn / 1e3), rt / dn);
      std::fflush(stdout);
    }
  }
  return 0;
}
