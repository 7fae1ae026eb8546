// Work-group size tuning on the machine's OpenCL CPU device (PoCL) when the embedding program
// asks to stop while the candidates are timed: the resize makes at most one more launch once a
// stop is requested, the session still runs correctly, and neither the runtime's tuning records
// nor the tuning cache file written afterwards hold a choice from a search cut short, so that a
// later session tunes the kernel in full. A launch counter around clEnqueueNDRangeKernel counts
// the kernel launches. The tuning records live once per device per process: the cases run in
// order in one test.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "mnn/core/StopQuery.hpp"
#include "tests/mnn/mnn_model_builder.hpp"
#include "tests/mnn/mnn_test_util.hpp"
#include "tests/mnn/opencl_launch_counter.hpp"
#include "tests/models/test_process.hpp"
#include "tests/mnn/opencl_test_util.hpp"

using namespace zorp_test;

namespace {

// A stop query that says yes once the launches counted reach gStopFrom (never while it is
// negative), as if the user asked to stop while that launch was made; gSaidStop notes that it
// said yes.
std::atomic<long> gStopFrom{-1};
std::atomic<bool> gSaidStop{false};

bool stopFromLaunch() {
  const long from = gStopFrom.load();
  if (from < 0 || openclLaunches() < from) return false;
  gSaidStop = true;
  return true;
}

class ScopedStopQuery {
 public:
  explicit ScopedStopQuery(long from) {
    gStopFrom = from;
    gSaidStop = false;
    MNN::setStopQuery(&stopFromLaunch);
  }
  ~ScopedStopQuery() {
    MNN::setStopQuery(nullptr);
    gStopFrom = -1;
  }
};

// One leaky ReLU, resized to 2 x 4 x 6 x 10 = 480 values: a single kernel, whose wide search
// times 11 local sizes (1 to 512 work-items, and the fixed choice), three launches each. The
// input's spatial extents are free, so that the session is first resized when the test says.
const std::vector<int> kShape = {1, 2, 4, 6, 10};
constexpr int kMode = MNN_GPU_TUNING_WIDE | MNN_GPU_MEMORY_BUFFER;

std::vector<uint8_t> reluModel() {
  NetBuilder b;
  b.input("x", {1, 2, -1, -1, -1});
  b.relu("relu", "x", "y", 0.25f);
  return b.finish({"y"});
}

struct Prepared {
  InterpreterPtr net;
  MNN::Session* session = nullptr;
  long resizeLaunches = 0;
};

// A session of the model on the OpenCL CPU device with the tuning cache file `cache`, resized
// with a stop requested from the resize's `stopAt`-th kernel launch on (0: from its start; a
// negative count: no stop query installed).
Prepared prepare(const std::vector<uint8_t>& model, const std::string& cache, long stopAt,
                 MNN::BackendConfig* backend, MNN::MNNDeviceContext* selection) {
  Prepared p;
  p.net.reset(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  if (!p.net) return p;
  p.net->setCacheFile(cache.c_str());
  p.session = p.net->createSession(openclConfig(backend, selection, MNN::BackendConfig::Precision_High, kMode));
  if (p.session == nullptr) return p;
  p.net->resizeTensor(p.net->getSessionInput(p.session, nullptr), kShape);
  const long before = openclLaunches();
  {
    std::unique_ptr<ScopedStopQuery> query(stopAt >= 0 ? new ScopedStopQuery(before + stopAt) : nullptr);
    p.net->resizeSession(p.session);
  }
  p.resizeLaunches = openclLaunches() - before;
  return p;
}

// The session's output for `input`; empty on failure.
std::vector<float> run(Prepared& p, const std::vector<float>& input) {
  MNN::Tensor* in = p.net->getSessionInput(p.session, nullptr);
  std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(kShape, const_cast<float*>(input.data()),
                                                               MNN::Tensor::CAFFE));
  if (!in->copyFromHostTensor(host.get()) || p.net->runSession(p.session) != MNN::NO_ERROR) return {};
  MNN::Tensor* out = p.net->getSessionOutput(p.session, nullptr);
  std::vector<float> result(static_cast<size_t>(out->elementSize()));
  std::unique_ptr<MNN::Tensor> hostOut(MNN::Tensor::create<float>(out->shape(), result.data(), MNN::Tensor::CAFFE));
  if (!out->copyToHostTensor(hostOut.get())) return {};
  return result;
}

TEST(OpenCLTuningStop, SearchCutShortRecordsNothingAndALaterSessionTunesInFull) {
  const zorp::testing::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string cache = folder.path() + "/tune.cache";
  const std::vector<uint8_t> model = reluModel();
  const std::vector<float> input = randomValues(480, 7);
  InterpreterPtr cpuNet(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  std::string error;
  const std::vector<float> expected = runModel(cpuNet.get(), kShape, input, RunOptions{}, &error);
  ASSERT_EQ(expected.size(), input.size()) << error;

  // A stop requested before any launch, at a candidate's untimed first launch, at its first and
  // second timed launches, and later in the search: the resize makes at most one more launch
  // (the runtime looks between launches) and keeps the fixed choice.
  long longestCut = 0;
  for (long stopAt : {0L, 1L, 2L, 3L, 5L, 7L}) {
    SCOPED_TRACE("stop requested at launch " + std::to_string(stopAt));
    MNN::BackendConfig backend;
    MNN::MNNDeviceContext selection;
    Prepared p = prepare(model, cache, stopAt, &backend, &selection);
    ASSERT_NE(p.session, nullptr);
    int status = -1;
    p.net->getSessionInfo(p.session, MNN::Interpreter::RESIZE_STATUS, &status);
    ASSERT_EQ(status, 0) << p.net->getResizeError(p.session);
    ASSERT_TRUE(gSaidStop.load()) << "the search ended before the stop";
    EXPECT_GE(p.resizeLaunches, stopAt);
    EXPECT_LE(p.resizeLaunches, stopAt + 1) << "launches after the stop";
    longestCut = std::max(longestCut, p.resizeLaunches);
    EXPECT_EQ(run(p, input), expected);
    EXPECT_EQ(p.net->updateCacheFile(p.session), MNN::NO_ERROR);
  }
  ASSERT_TRUE(std::filesystem::exists(cache));

  // Without a stop the kernel is searched in full (nothing of the cut-short searches was kept,
  // in the runtime or in the file the new interpreter read) and its choice is recorded.
  {
    MNN::BackendConfig backend;
    MNN::MNNDeviceContext selection;
    Prepared p = prepare(model, cache, -1, &backend, &selection);
    ASSERT_NE(p.session, nullptr);
    EXPECT_GT(p.resizeLaunches, longestCut);
    EXPECT_EQ(run(p, input), expected);
    EXPECT_EQ(p.net->updateCacheFile(p.session), MNN::NO_ERROR);
  }
  {
    MNN::BackendConfig backend;
    MNN::MNNDeviceContext selection;
    Prepared p = prepare(model, cache, 0, &backend, &selection);
    ASSERT_NE(p.session, nullptr);
    EXPECT_EQ(p.resizeLaunches, 0);
    EXPECT_FALSE(gSaidStop.load()) << "a recorded choice needs no search, and asks nothing";
    EXPECT_EQ(run(p, input), expected);
  }
}

}  // namespace
