// LayerNorm on the OpenCL buffer backend: the split-row path against one work-group per row, on
// the same device, rows and data, in one run; the ratio is single / split. The device is the
// first OpenCL CPU device (e.g. PoCL), selected explicitly.
//
//   build-bench/bench/mnn_ext/layernorm_bench [--reps 5] [--shapes ROWS:INSIDE,...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/mnn/mnn_bench_util.hpp"
#include "mnn/opencl/execution/LayerNormBufExecution.hpp"
#include "tests/mnn/mnn_model_builder.hpp"
#include "tests/mnn/opencl_test_util.hpp"
#include "tests/mnn_ext/opencl_device_tensor.hpp"

namespace {

using namespace MNN;
using namespace MNN::OpenCL;

// The execution with its split kernels refused when `single` is set (the single-kernel path).
class BenchExecution : public LayerNormBufExecution {
 public:
  using LayerNormBufExecution::LayerNormBufExecution;
  bool single = false;

 protected:
  std::shared_ptr<KernelWrap> buildKernel(const std::string& name, const std::set<std::string>& options) override {
    if (single && name != "layernorm_buf") return nullptr;
    return LayerNormBufExecution::buildKernel(name, options);
  }
};

// Median milliseconds of one run, the queue finished.
double timeRuns(OpenCLBackend* backend, Execution* exe, Tensor* in, Tensor* out, int reps) {
  std::vector<double> times;
  for (int i = 0; i <= reps; ++i) {
    const auto t0 = mnn_bench::Clock::now();
    exe->onExecute({in}, {out});
    backend->getOpenCLRuntime()->commandQueue().finish();
    if (i > 0) times.push_back(mnn_bench::msSince(t0));  // the first run warms up
  }
  return mnn_bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::string shapes = "32:73728,32:884736,8:4718592";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--shapes") == 0) shapes = argv[i + 1];
  }
  zorp_test::OpenCLTestBackend device = zorp_test::makeOpenCLTestBackend();
  if (!device.backend) {
    std::fprintf(stderr, "no OpenCL CPU device\n");
    return 1;
  }
  OpenCLBackend* backend = device.backend.get();
  zorp_test::NetBuilder b;
  b.input("x", {1});
  b.layerNorm("ln", "x", "y", {-1}, 1e-5f);
  const std::vector<uint8_t> model = b.finish();
  const Op* op = nullptr;
  for (const Op* candidate : *GetNet(model.data())->oplists()) {
    if (candidate->type() == OpType_LayerNorm) op = candidate;
  }

  std::printf("%-16s %12s %12s %8s\n", "rows x inside", "split ms", "single ms", "ratio");
  for (const std::string& shape : mnn_bench::split(shapes, ',')) {
    const std::vector<std::string> parts = mnn_bench::split(shape, ':');
    if (parts.size() != 2) continue;
    const std::vector<int> dims = {std::atoi(parts[0].c_str()), std::atoi(parts[1].c_str())};
    zorp_test::DeviceTensor in(backend, dims), out(backend, dims);
    std::vector<float> x = zorp_test::randomValues(static_cast<size_t>(dims[0]) * dims[1], 3);
    if (!in.upload(x)) {
      std::fprintf(stderr, "cannot upload %s\n", shape.c_str());
      return 1;
    }
    double ms[2] = {0, 0};
    for (int single = 0; single < 2; ++single) {
      BenchExecution exe({in.get()}, {out.get()}, op, backend);
      exe.single = single != 0;
      if (!exe.valid() || exe.onResize({in.get()}, {out.get()}) != NO_ERROR) {
        std::fprintf(stderr, "resize failed for %s\n", shape.c_str());
        return 1;
      }
      ms[single] = timeRuns(backend, &exe, in.get(), out.get(), reps);
    }
    std::printf("%-16s %12.2f %12.2f %8.2f\n", shape.c_str(), ms[0], ms[1], ms[1] / ms[0]);
  }
  return 0;
}
