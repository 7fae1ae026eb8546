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
#include "tests/mnn/mnn_test_util.hpp"
#include "tests/mnn/opencl_test_util.hpp"
#include "tests/mnn_ext/opencl_device_tensor.hpp"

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
  // Gives the first unit a work-group larger than any device takes, so that its launch fails.
  void spoilFirstLaunch() {
    const cl::NDRange& global = mUnits.front().globalWorkSize;
    mUnits.front().localWorkSize = global.dimensions() == 1 ? cl::NDRange(size_t(1) << 24)
                                                            : cl::NDRange(size_t(1) << 24, 1);
  }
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

// An execution's input and output on the PoCL backend, for one shape at a time.
class LayerNormRun {
 public:
  LayerNormRun(const Params& p, const std::vector<int>& shape)
      : mModel(p, zorp_test::layerNormRows(shape, p.axis.size(), p.group).length), mBackend(poclBackend()) {
    if (mBackend != nullptr) reshape(shape);
  }

  bool ready() const { return mBackend != nullptr; }
  OpenCLBackend* backend() const { return mBackend; }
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
    mInput = std::make_unique<zorp_test::DeviceTensor>(mBackend, shape);
    mOutput = std::make_unique<zorp_test::DeviceTensor>(mBackend, shape);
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
  std::unique_ptr<zorp_test::DeviceTensor> mInput, mOutput;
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

namespace {

// Rows whose chunks of 8192 values have very different means, over a large common offset: the
// merge of the chunks' statistics must keep the row's variance (a merge that drops the spread
// of the chunk means, or sums of squares around zero, lose it).
TEST(LayerNormSplit, ChunkMergeKeepsVarianceOverOffsetAndSpreadMeans) {
  const int inside = 17 * 8192 + 12;  // 17 whole chunks and a last chunk of three vectors
  const std::vector<int> shape = {3, inside};
  LayerNormRun run(Params{}, shape);
  REQUIRE_POCL(run);
  std::unique_ptr<ProbeExecution> exe = run.makeExecution();
  ASSERT_TRUE(exe);
  const float offsets[3] = {1000.0f, -20000.0f, 5e4f};
  const float spreads[3] = {50.0f, 0.5f, 0.0f};
  const std::vector<float> noise = zorp_test::randomValues(static_cast<size_t>(3 * inside), 21);
  std::vector<float> x(noise.size());
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < inside; ++i) {
      const int chunk = i / 8192;
      const float mean = spreads[r] * static_cast<float>((chunk % 2 == 0 ? 1 : -1) * (chunk + 1));
      x[static_cast<size_t>(r) * inside + i] = offsets[r] + mean + noise[static_cast<size_t>(r) * inside + i];
    }
  }
  ErrorCode code = NO_ERROR;
  const std::vector<float> y = run.run(exe.get(), x, &code);
  ASSERT_EQ(code, NO_ERROR);
  ASSERT_EQ(exe->unitCount(), 3u);
  EXPECT_LE(maxAbsDiff(y, run.model().reference(x, shape)), 1e-3);
}

// Scratch buffers: made at the first split encode with exactly the needed sizes, kept by an
// encode that needs less, replaced by exact larger ones; a clone starts without any.
TEST(LayerNormSplit, ScratchKeptAcrossEncodesAndGrownToExactSizes) {
  LayerNormRun run(Params{}, {4, 65536});
  REQUIRE_POCL(run);
  std::unique_ptr<ProbeExecution> exe = run.makeExecution();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->statisticsCapacity(), 0u);
  EXPECT_EQ(exe->statisticsBuffer(), nullptr);

  struct Step {
    std::vector<int> shape;
    uint64_t statistics, rowStatistics;
    bool sameBuffers;
  };
  const Step steps[] = {
      {{4, 65536}, 4 * 8 * 12, 4 * 8, false},  // 8 chunks a row
      {{2, 65536}, 4 * 8 * 12, 4 * 8, true},   // fewer rows: kept
      {{4, 65536}, 4 * 8 * 12, 4 * 8, true},   // the same shape again: nothing new
      {{6, 65540}, 6 * 9 * 12, 6 * 8, false},  // more rows and chunks: exact new sizes
      {{2, 1000}, 6 * 9 * 12, 6 * 8, true},    // the single kernel leaves them alone
  };
  // Copies hold the earlier buffers, so that a new buffer cannot reuse their handles.
  cl::Buffer statistics, rowStatistics;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.shape[0]) + "x" + std::to_string(step.shape[1]));
    run.reshape(step.shape);
    const std::vector<float> x = offsetValues(step.shape, 5);
    ErrorCode code = NO_ERROR;
    const std::vector<float> y = run.run(exe.get(), x, &code);
    ASSERT_EQ(code, NO_ERROR);
    EXPECT_LE(maxAbsDiff(y, run.model().reference(x, step.shape)), 1e-4);
    ASSERT_NE(exe->statisticsBuffer(), nullptr);
    ASSERT_NE(exe->rowStatisticsBuffer(), nullptr);
    EXPECT_EQ(exe->statisticsCapacity(), step.statistics);
    EXPECT_EQ(exe->rowStatisticsCapacity(), step.rowStatistics);
    EXPECT_EQ(exe->statisticsBuffer()->getInfo<CL_MEM_SIZE>(), step.statistics);
    EXPECT_EQ(exe->rowStatisticsBuffer()->getInfo<CL_MEM_SIZE>(), step.rowStatistics);
    EXPECT_EQ(exe->statisticsBuffer()->get() == statistics.get(), step.sameBuffers);
    EXPECT_EQ(exe->rowStatisticsBuffer()->get() == rowStatistics.get(), step.sameBuffers);
    statistics = *exe->statisticsBuffer();
    rowStatistics = *exe->rowStatisticsBuffer();
  }

  Execution* cloned = nullptr;
  ASSERT_TRUE(exe->onClone(run.backend(), run.model().op(), &cloned));
  std::unique_ptr<LayerNormBufExecution> clone(static_cast<LayerNormBufExecution*>(cloned));
  EXPECT_EQ(clone->statisticsCapacity(), 0u);
  EXPECT_EQ(clone->statisticsBuffer(), nullptr);
  run.reshape({2, 65536});
  const std::vector<float> x = offsetValues({2, 65536}, 6);
  ErrorCode code = NO_ERROR;
  const std::vector<float> y = run.run(clone.get(), x, &code);
  ASSERT_EQ(code, NO_ERROR);
  EXPECT_LE(maxAbsDiff(y, run.model().reference(x, {2, 65536})), 1e-4);
  ASSERT_NE(clone->statisticsBuffer(), nullptr);
  EXPECT_NE(clone->statisticsBuffer()->get(), statistics.get());
  EXPECT_EQ(clone->statisticsCapacity(), 2u * 8 * 12);
}

// A scratch buffer the device cannot give: no buffer, capacity 0, OUT_OF_MEMORY, and the next
// encode that fits works again.
TEST(LayerNormSplit, ScratchThatCannotBeMadeIsNotRecorded) {
  LayerNormRun run(Params{}, {2, 65536});
  REQUIRE_POCL(run);
  std::unique_ptr<ProbeExecution> exe = run.makeExecution();
  ASSERT_TRUE(exe);
  ErrorCode code = NO_ERROR;
  run.run(exe.get(), offsetValues({2, 65536}, 3), &code);
  ASSERT_EQ(code, NO_ERROR);
  ASSERT_NE(exe->statisticsBuffer(), nullptr);

  // 2^30 rows of 2^30 values: a statistics buffer far beyond any device's allocation limit.
  EXPECT_EQ(exe->encodeSplit(run.input(), run.output(), 1 << 30, 1 << 30), OUT_OF_MEMORY);
  EXPECT_EQ(exe->statisticsBuffer(), nullptr);
  EXPECT_EQ(exe->statisticsCapacity(), 0u);

  const std::vector<float> x = offsetValues({2, 65536}, 4);
  const std::vector<float> y = run.run(exe.get(), x, &code);
  ASSERT_EQ(code, NO_ERROR);
  EXPECT_LE(maxAbsDiff(y, run.model().reference(x, {2, 65536})), 1e-4);
  EXPECT_EQ(exe->statisticsCapacity(), 2u * 8 * 12);
}

// A split kernel that does not build, or a device whose limits the split work-groups exceed,
// leaves the operator to one work-group per row; work-groups always stay within the limits.
struct FallbackCase {
  const char* name;
  std::set<std::string> failing;
  uint32_t deviceLimit;
  uint32_t kernelLimit;
  std::vector<size_t> groups;  // work-items per work-group of each launch
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

const FallbackCase kFallbackCases[] = {
    {"device_limits_hold_all", {}, 1024, 0, {256, 64, 256}},
    {"split_group_shrinks_to_device", {}, 100, 0, {64, 64, 64}},
    {"merge_group_shrinks_too", {}, 48, 0, {32, 32, 32}},
    {"kernel_limit_below_split_group", {}, 0, 128, {128}},
    {"statistics_kernel_fails", {"layernorm_split_stats"}, 0, 0, {256}},
    {"merge_kernel_fails", {"layernorm_split_finalize"}, 0, 0, {256}},
    {"normalisation_kernel_fails", {"layernorm_split_norm"}, 0, 0, {256}},
};

class LayerNormFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(LayerNormFallbackTest, RunsWithinLimits) {
  const FallbackCase& c = GetParam();
  const std::vector<int> shape = {3, 65540};
  LayerNormRun run(Params{{-1}, true}, shape);
  REQUIRE_POCL(run);
  std::unique_ptr<ProbeExecution> exe = run.makeExecution();
  ASSERT_TRUE(exe);
  exe->failingKernels = c.failing;
  exe->deviceLimit = c.deviceLimit;
  exe->kernelLimit = c.kernelLimit;
  const std::vector<float> x = offsetValues(shape, 9);
  ErrorCode code = NO_ERROR;
  const std::vector<float> y = run.run(exe.get(), x, &code);
  ASSERT_EQ(code, NO_ERROR);
  EXPECT_EQ(exe->groupSizes(), c.groups);
  EXPECT_LE(maxAbsDiff(y, run.model().reference(x, shape)), 1e-4);
}

// A launch the device refuses fails the run instead of leaving the output's old values to pass
// as its result.
TEST(LayerNormLaunch, RefusedLaunchFailsTheRun) {
  const std::vector<int> shape = {3, 65540};
  LayerNormRun run(Params{{-1}, true}, shape);
  REQUIRE_POCL(run);
  std::unique_ptr<ProbeExecution> exe = run.makeExecution();
  ASSERT_TRUE(exe);
  ASSERT_EQ(exe->onResize({run.input()}, {run.output()}), NO_ERROR);
  exe->spoilFirstLaunch();
  ::testing::internal::CaptureStdout();
  EXPECT_NE(exe->onExecute({run.input()}, {run.output()}), NO_ERROR);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("CL ERROR CODE"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(LayerNorm, LayerNormFallbackTest, ::testing::ValuesIn(kFallbackCases),
                         [](const ::testing::TestParamInfo<FallbackCase>& p) { return std::string(p.param.name); });

// MNN_LAYERNORM_NOSPLIT is read at the first LayerNorm encode of the process and never again.
TEST(LayerNormSwitch, ReadOnceAtFirstEncode) {
  if (std::getenv("MNN_LAYERNORM_NOSPLIT") != nullptr) GTEST_SKIP() << "runs without MNN_LAYERNORM_NOSPLIT";
  LayerNormRun run(Params{}, {1, 65536});
  REQUIRE_POCL(run);
  std::unique_ptr<ProbeExecution> exe = run.makeExecution();
  ASSERT_TRUE(exe);
  ASSERT_EQ(exe->onResize({run.input()}, {run.output()}), NO_ERROR);
  EXPECT_EQ(exe->unitCount(), 3u);
  setenv("MNN_LAYERNORM_NOSPLIT", "1", 1);
  const ErrorCode code = exe->onResize({run.input()}, {run.output()});
  unsetenv("MNN_LAYERNORM_NOSPLIT");
  ASSERT_EQ(code, NO_ERROR);
  EXPECT_EQ(exe->unitCount(), 3u);
}

// Run by its own test entry in a fresh process with MNN_LAYERNORM_NOSPLIT=1x: every shape takes
// one work-group per row.
TEST(LayerNormSwitch, NoSplitProcess) {
  const char* value = std::getenv("MNN_LAYERNORM_NOSPLIT");
  if (value == nullptr) GTEST_SKIP() << "runs in its own process with MNN_LAYERNORM_NOSPLIT set";
  for (const std::vector<int>& shape : {std::vector<int>{2, 65536}, std::vector<int>{1, 4718592 / 64}}) {
    LayerNormRun run(Params{}, shape);
    REQUIRE_POCL(run);
    std::unique_ptr<ProbeExecution> exe = run.makeExecution();
    ASSERT_TRUE(exe);
    const std::vector<float> x = offsetValues(shape, 10);
    ErrorCode code = NO_ERROR;
    const std::vector<float> y = run.run(exe.get(), x, &code);
    ASSERT_EQ(code, NO_ERROR);
    EXPECT_EQ(exe->kernelNames(), std::vector<std::string>{"layernorm_buf"});
    EXPECT_LE(maxAbsDiff(y, run.model().reference(x, shape)), 1e-4);
  }
}

// Row lengths and launch counts of every LayerNorm encode on the OpenCL backend.
std::vector<std::pair<int, size_t>>& encodeLog() {
  static std::vector<std::pair<int, size_t>> log;
  return log;
}

class RecordingExecution : public ProbeExecution {
 public:
  using ProbeExecution::ProbeExecution;
  ErrorCode encodeKernels(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const ErrorCode code = ProbeExecution::encodeKernels(inputs, outputs);
    encodeLog().emplace_back(inputs[0]->length(inputs[0]->dimensions() - 1), unitCount());
    return code;
  }
};

// The 32-feature fixture on PoCL: its level-0 instance normalisations (rows of 48x48x32 = 73,728
// values) take the split path, the deeper ones one work-group per row, and the scores match
// PyTorch's.
TEST(LayerNormFixture, Unet32MatchesPyTorchWithSplitRows) {
  MNN::initRuntimeRegistrations();
  const std::pair<int, GpuMemObject> key(OpType_LayerNorm, BUFFER);
  const OpenCLBackend::Creator* original = OpenCLBackend::findCreator(key);
  ASSERT_NE(original, nullptr);
  static TypedCreator<RecordingExecution> recording;
  OpenCLBackend::removeCreator(key);
  OpenCLBackend::addCreator(key, &recording);
  encodeLog().clear();

  zorp_test::InterpreterPtr net = zorp_test::loadModel(zorp_test::fixture("unet32/unet32_fp32.mnn"));
  const std::vector<float> input = zorp_test::readFloats(zorp_test::fixture("unet32/unet32_in_48x48x32.f32"));
  MNN::BackendConfig backend;
  MNN::MNNDeviceContext selection;
  const MNN::ScheduleConfig config = zorp_test::openclConfig(&backend, &selection);
  std::string error;
  const std::vector<float> scores = zorp_test::runModelWith(net.get(), config, {1, 1, 48, 48, 32}, input, &error);
  OpenCLBackend::removeCreator(key);
  OpenCLBackend::addCreator(key, original);

  ASSERT_FALSE(scores.empty()) << error;
  EXPECT_LE(maxAbsDiff(scores, zorp_test::readFloats(zorp_test::fixture("unet32/unet32_out_torch.f32"))), 1e-3);
  int split = 0;
  for (const auto& [inside, units] : encodeLog()) {
    SCOPED_TRACE("row of " + std::to_string(inside));
    EXPECT_EQ(units, inside >= 65536 ? 3u : 1u);
    split += units == 3 ? 1 : 0;
  }
  EXPECT_EQ(split, 4);  // two normalisations on the way down, two on the way up
  EXPECT_EQ(encodeLog().size(), 10u);
}

}  // namespace
