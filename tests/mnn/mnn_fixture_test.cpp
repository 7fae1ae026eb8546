// The fixture models against the scores of the reference runtimes (MNN's own and PyTorch): the
// fast CPU path and the reference path, 1 and 8 threads. The program is built twice: with the
// 3-D convolution geometry decomposition registered (ZORP_TEST_GEOMETRY=1) and without.
#include <gtest/gtest.h>

#include <MNN/GeometrySwitch.hpp>

#include "tests/mnn/mnn_test_util.hpp"
#include "tests/mnn/opencl_test_util.hpp"

using namespace zorp_test;

namespace {

class GeometryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zorp_test::setTestGeometry());
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GeometryEnvironment);

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTest, MatchesBothReferences) {
  const FixtureCase& c = GetParam();
  InterpreterPtr net = loadModel(fixture(c.model));
  ASSERT_TRUE(net);
  const std::vector<float> input = readFloats(fixture(c.input));
  const std::vector<float> mnn = readFloats(fixture(c.mnnScores));
  const std::vector<float> torch = readFloats(fixture(c.torchScores));
  std::vector<RunOptions> runs = {{1, false}, {8, false}};
  if (c.reference) runs.push_back({8, true});
  for (const RunOptions& options : runs) {
    SCOPED_TRACE(std::string(c.name) + " threads=" + std::to_string(options.threads) +
                 (options.reference ? " reference" : " fast"));
    std::string error;
    std::vector<int> outShape;
    const std::vector<float> scores = runModel(net.get(), c.shape, input, options, &error, &outShape);
    ASSERT_FALSE(scores.empty()) << error;
    EXPECT_EQ(outShape, (std::vector<int>{1, 18, c.shape[2], c.shape[3], c.shape[4]}));
    EXPECT_LE(maxAbsDiff(scores, mnn), 1e-3);
    EXPECT_LE(maxAbsDiff(scores, torch), 1e-3);
  }
}

// The OpenCL buffer backend on the CPU device, with the 3-D convolutions (whole or decomposed)
// on the backup CPU backend.
TEST_P(FixtureTest, OpenCLMatchesBothReferences) {
  const FixtureCase& c = GetParam();
  InterpreterPtr net = loadModel(fixture(c.model));
  const std::vector<float> input = readFloats(fixture(c.input));
  MNN::BackendConfig backend;
  MNN::MNNDeviceContext selection;
  const MNN::ScheduleConfig config = openclConfig(&backend, &selection);
  std::string error;
  std::vector<int> outShape;
  const std::vector<float> scores = runModelWith(net.get(), config, c.shape, input, &error, &outShape);
  ASSERT_FALSE(scores.empty()) << error;
  EXPECT_EQ(outShape, (std::vector<int>{1, 18, c.shape[2], c.shape[3], c.shape[4]}));
  EXPECT_LE(maxAbsDiff(scores, readFloats(fixture(c.mnnScores))), 1e-3);
  EXPECT_LE(maxAbsDiff(scores, readFloats(fixture(c.torchScores))), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::ValuesIn(fixtureCases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& p) { return std::string(p.param.name); });

}  // namespace
