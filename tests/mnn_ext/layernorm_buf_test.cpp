// LayerNorm on the OpenCL buffer backend (PoCL, selected explicitly; one runtime for the whole
// program): the single-kernel path and the split-row path against a double-precision reference,
// the choice between them, scratch reuse, and the fall-backs to the single kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mnn/core/TensorUtils.hpp"
#include "mnn/opencl/execution/LayerNormBufExecution.hpp"
#include "tests/mnn/layer_norm_reference.hpp"
#include "tests/mnn/mnn_model_builder.hpp"
#include "tests/mnn/opencl_test_util.hpp"

namespace {

using namespace MNN;
using namespace MNN::OpenCL;
using zorp_test::LayerNormRows;

struct Params {
  std::vector<int> axis = {-1};
  bool gammaBeta = false;
  int group = 1;
  bool rms = false;
  float epsilon = 1e-5f;
};

// A one-operator model holding the LayerNorm (kept alive with the executions made from it).
class LayerNormModel {
 public:
  LayerNormModel(const Params& p, int64_t rowLength) : mParams(p) {
    if (p.gammaBeta) {
      mGamma = zorp_test::randomValues(static_cast<size_t>(rowLength), 61);
      mBeta = zorp_test::randomValues(static_cast<size_t>(rowLength), 62);
    }
    zorp_test::NetBuilder b;
    b.input("x", {1});
    b.layerNorm("ln", "x", "y", p.axis, p.epsilon, mGamma, mBeta, p.group, p.rms);
    mModel = b.finish();
  }
  const Op* op() const {
    const Net* net = GetNet(mModel.data());
    for (const Op* op : *net->oplists()) {
      if (op->type() == OpType_LayerNorm) return op;
    }
    return nullptr;
  }
  std::vector<float> reference(const std::vector<float>& x, const std::vector<int>& shape) const {
    const LayerNormRows rows = zorp_test::layerNormRows(shape, mParams.axis.size(), mParams.group);
    return zorp_test::layerNormReference(x, rows, mParams.epsilon, mGamma, mBeta, mParams.rms);
  }

 private:
  Params mParams;
  std::vector<float> mGamma, mBeta;
  std::vector<uint8_t> mModel;
};

// The execution with its kernel builds and device limits replaced where a test asks.
class ProbeExecution : public LayerNormBufExecution {
 public:
  using LayerNormBufExecution::LayerNormBufExecution;

  std::set<std::string> failingKernels;
  uint32_t deviceLimit = 0;  // 0: the device's own
  uint32_t kernelLimit = 0;  // 0: each kernel's own

  size_t unitCount() const { return mUnits.size(); }
  // Work-items per work-group of each unit.
  std::vector<size_t> groupSizes() const {
    std::vector<size_t> sizes;
    for (const Unit& u : mUnits) {
      size_t n = 1;
      for (size_t d = 0; d < u.localWorkSize.dimensions(); ++d) n *= u.localWorkSize[d];
      sizes.push_back(n);
    }
    return sizes;
  }
  std::vector<std::string> kernelNames() const {
    std::vector<std::string> names;
    for (const Unit& u : mUnits) names.push_back(u.kernel ? u.kernel->kernelName() : "");
    return names;
  }

 protected:
  std::shared_ptr<KernelWrap> buildKernel(const std::string& name, const std::set<std::string>& options) override {
    if (failingKernels.count(name) != 0) return nullptr;
    return LayerNormBufExecution::buildKernel(name, options);
  }
  uint32_t groupLimit(const std::shared_ptr<KernelWrap>& kernel) override {
    uint32_t limit = LayerNormBufExecution::groupLimit(kernel);
    if (deviceLimit != 0) limit = std::min(limit, deviceLimit);
    if (kernel && kernelLimit != 0) limit = std::min(limit, kernelLimit);
    return limit;
  }
};

// The PoCL backend of the whole program (one runtime, tuning off, float storage); null when the
// machine has no OpenCL CPU device.
OpenCLBackend* poclBackend() {
  static zorp_test::OpenCLTestBackend device = zorp_test::makeOpenCLTestBackend();
  return device.backend.get();
}

// A channel-first float tensor with device storage on the backend, released with the object.
class DeviceTensor {
 public:
  DeviceTensor(OpenCLBackend* backend, const std::vector<int>& shape)
      : mBackend(backend), mTensor(static_cast<int>(shape.size()), Tensor::CAFFE) {
    mTensor.setType(halide_type_of<float>());
    TensorUtils::setShape(&mTensor, shape);
    mTensor.describe()->dimensionFormat = MNN_DATA_FORMAT_NCHW;
    mTensor.describe()->backend = backend;
    mHeld = mBackend->onAcquireBuffer(&mTensor, Backend::DYNAMIC);
  }
  ~DeviceTensor() {
    if (mHeld) mBackend->onReleaseBuffer(&mTensor, Backend::DYNAMIC);
  }
  DeviceTensor(const DeviceTensor&) = delete;
  DeviceTensor& operator=(const DeviceTensor&) = delete;

  Tensor* get() { return &mTensor; }
  bool upload(const std::vector<float>& values) {
    std::unique_ptr<Tensor> host(Tensor::create<float>(mTensor.shape(), const_cast<float*>(values.data()), Tensor::CAFFE));
    return mHeld && host && mBackend->onCopyBuffer(host.get(), &mTensor);
  }
  std::vector<float> download() {
    std::vector<float> values(static_cast<size_t>(mTensor.elementSize()));
    std::unique_ptr<Tensor> host(Tensor::create<float>(mTensor.shape(), values.data(), Tensor::CAFFE));
    if (!mHeld || !host || !mBackend->onCopyBuffer(&mTensor, host.get())) return {};
    return values;
  }

 private:
  OpenCLBackend* mBackend;
  Tensor mTensor;
  bool mHeld = false;
};

// An execution's input and output on the PoCL backend, for one shape at a time.
class LayerNormRun {
 public:
  LayerNormRun(const Params& p, const std::vector<int>& shape)
      : mModel(p, zorp_test::layerNormRows(shape, p.axis.size(), p.group).length), mBackend(poclBackend()) {
    if (mBackend != nullptr) reshape(shape);
  }

  bool ready() const { return mBackend != nullptr; }
  const LayerNormModel& model() const { return mModel; }
  const std::vector<int>& shape() const { return mShape; }
  Tensor* input() { return mInput->get(); }
  Tensor* output() { return mOutput->get(); }

  std::unique_ptr<ProbeExecution> makeExecution() {
    auto exe = std::make_unique<ProbeExecution>(std::vector<Tensor*>{input()}, std::vector<Tensor*>{output()},
                                                mModel.op(), mBackend);
    if (!exe->valid()) exe.reset();
    return exe;
  }

  // New tensors of another shape (the execution is resized for them by run()).
  void reshape(const std::vector<int>& shape) {
    mShape = shape;
    mInput.reset();
    mOutput.reset();
    mInput = std::make_unique<DeviceTensor>(mBackend, shape);
    mOutput = std::make_unique<DeviceTensor>(mBackend, shape);
  }

  // Resizes the execution for the current shape, runs it on `x` and returns the output (empty
  // on failure, with the resize code in *resize).
  std::vector<float> run(Execution* exe, const std::vector<float>& x, ErrorCode* resize) {
    *resize = exe->onResize({input()}, {output()});
    if (*resize != NO_ERROR || !mInput->upload(x)) return {};
    if (exe->onExecute({input()}, {output()}) != NO_ERROR) return {};
    return mOutput->download();
  }

 private:
  LayerNormModel mModel;
  OpenCLBackend* mBackend;
  std::vector<int> mShape;
  std::unique_ptr<DeviceTensor> mInput, mOutput;
};

int64_t elements(const std::vector<int>& shape) {
  int64_t n = 1;
  for (int v : shape) n *= v;
  return n;
}

// Values with a common offset that a one-pass variance would lose.
std::vector<float> offsetValues(const std::vector<int>& shape, uint32_t seed) {
  std::vector<float> x = zorp_test::randomValues(static_cast<size_t>(elements(shape)), seed);
  for (float& v : x) v = v * 3.0f + 10.0f;
  return x;
}

double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
    if (!(d <= worst)) worst = d;
  }
  return worst;
}

#define REQUIRE_POCL(run) ASSERT_TRUE((run).ready()) << "no OpenCL CPU device (PoCL) on this machine"

struct PathCase {
  const char* name;
  std::vector<int> shape;
  Params params;
  bool split;
};

// Rows of 65,536 values and more (multiples of 4) take the split path; shorter rows, and rows not
// a multiple of 4, one work-group per row.
const PathCase kPathCases[] = {
    {"below_threshold", {2, 65532}, {}, false},
    {"threshold_eight_chunks", {2, 65536}, {}, true},
    {"not_multiple_of_four", {1, 65538}, {}, false},
    {"last_chunk_one_vector", {2, 65540}, {{-1}, true}, true},
    {"rms_gamma_beta_split", {3, 65536}, {{-1}, true, 1, true}, true},
    {"two_axes_several_rows_split", {2, 3, 256, 256}, {{-2, -1}}, true},
    {"group_split", {2, 4, 32768}, {{-1}, false, 2}, true},
    {"short_rows_gamma_beta", {3, 37}, {{-1}, true}, false},
    {"short_rows_rms", {4, 33}, {{-1}, false, 1, true}, false},
    {"short_group", {2, 6, 10}, {{-1}, false, 2}, false},
    {"rows_shorter_than_a_group", {5, 3}, {}, false},
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class LayerNormPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(LayerNormPathTest, MatchesDoubleReference) {
  const PathCase& c = GetParam();
  LayerNormRun run(c.params, c.shape);
  REQUIRE_POCL(run);
  std::unique_ptr<ProbeExecution> exe = run.makeExecution();
  ASSERT_TRUE(exe);
  const std::vector<float> x = offsetValues(c.shape, 8);
  ErrorCode code = NO_ERROR;
  const std::vector<float> y = run.run(exe.get(), x, &code);
  ASSERT_EQ(code, NO_ERROR);
  EXPECT_EQ(exe->unitCount(), c.split ? 3u : 1u);
  EXPECT_LE(maxAbsDiff(y, run.model().reference(x, c.shape)), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(LayerNorm, LayerNormPathTest, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

}  // namespace
