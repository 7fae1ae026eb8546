// Session memory from the process-wide pool: the scores must not depend on whether a session's
// storage was fresh or left by an earlier session (even when filled with NaN bytes), on the
// thread count, or on the sizes a session was resized to before.
#include <gtest/gtest.h>

#include <MNN/GeometrySwitch.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "mnn/core/AvailableMemory.hpp"
#include "mnn/core/HostMemoryPool.hpp"
#include "mnn/core/StopQuery.hpp"
#include "tests/mnn/mnn_test_util.hpp"
#include "tests/support/failing_new.hpp"

using namespace zorp_test;

namespace {

class PoolEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(MNN::setConv3DGeometryRegistration([] {})); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PoolEnvironment);

const std::vector<int> kShapeA = {1, 1, 24, 32, 20};
const std::vector<int> kShapeB = {1, 1, 36, 28, 28};

InterpreterPtr tiny() { return loadModel(fixture("tiny_unet/tiny_unet_fp32.mnn")); }

std::vector<float> inputFor(const std::vector<int>& shape) {
  return readFloats(fixture(shape == kShapeA ? "tiny_unet/tiny_unet_in0_24x32x20.f32"
                                             : "tiny_unet/tiny_unet_in1_36x28x28.f32"));
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Every case starts with an empty pool and no filling, whatever an earlier case left.
class PooledSessions : public ::testing::Test {
 protected:
  void SetUp() override { MNN::HostMemoryPool::trim(); }
  void TearDown() override {
    MNN::HostMemoryPool::setFillForTesting(0);
    MNN::HostMemoryPool::trim();
  }
};

TEST_F(PooledSessions, BlocksOfAboutTheSameSizeAreHandedOutAgain) {
  const size_t n = size_t{16} << 20;
  MNN::ThreadTeam team(4);
  MNN::HostBlock first = MNN::HostMemoryPool::acquire(n, &team);
  ASSERT_NE(first.data, nullptr);
  EXPECT_GE(first.bytes, n);
  MNN::HostMemoryPool::release(first);
  EXPECT_EQ(MNN::HostMemoryPool::idleBytes(), first.bytes);

  MNN::HostBlock again = MNN::HostMemoryPool::acquire(n - 4096, &team);  // a little smaller: same block
  EXPECT_EQ(again.data, first.data);
  EXPECT_EQ(MNN::HostMemoryPool::idleBytes(), 0u);
  MNN::HostMemoryPool::release(again);

  // Less than half of the idle block, or more than it holds: a fresh block, and the idle one
  // goes back to the system rather than staying beside it.
  for (size_t bytes : {n / 4, 2 * n}) {
    MNN::HostBlock other = MNN::HostMemoryPool::acquire(bytes, &team);
    ASSERT_NE(other.data, nullptr);
    EXPECT_GE(other.bytes, bytes);
    EXPECT_EQ(MNN::HostMemoryPool::idleBytes(), 0u);
    MNN::HostMemoryPool::release(other);
  }
  // A small block asked for with keepIdle leaves the idle block that does not fit it in the pool.
  MNN::HostBlock large = MNN::HostMemoryPool::acquire(n, &team);
  MNN::HostMemoryPool::release(large);
  MNN::HostBlock small = MNN::HostMemoryPool::acquire(n / 4, &team, true);
  ASSERT_NE(small.data, nullptr);
  EXPECT_EQ(MNN::HostMemoryPool::idleBytes(), large.bytes);
  MNN::HostMemoryPool::release(small);
  MNN::HostMemoryPool::trim();
  EXPECT_EQ(MNN::HostMemoryPool::idleBytes(), 0u);
}

TEST_F(PooledSessions, ScoresDoNotDependOnWhereTheMemoryCameFromNorOnThreads) {
  InterpreterPtr net = tiny();
  const std::vector<float> input = inputFor(kShapeA);
  std::string error;
  const std::vector<float> fresh = runModel(net.get(), kShapeA, input, {1, false}, &error);
  ASSERT_FALSE(fresh.empty()) << error;
  EXPECT_GT(MNN::HostMemoryPool::idleBytes(), 0u);  // the session's storage went back to the pool

  struct Case {
    int threads;
    bool trimFirst;  // fresh blocks, else the pooled ones of the run before
    uint8_t fill;    // 0xFF: every float NaN until written
  };
  const Case cases[] = {{1, false, 0}, {1, false, 0xFF}, {1, true, 0xFF}, {2, false, 0xFF},
                        {5, true, 0xFF}, {8, false, 0xFF}, {8, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("threads=" + std::to_string(c.threads) + (c.trimFirst ? " fresh" : " pooled") +
                 " fill=" + std::to_string(c.fill));
    if (c.trimFirst) MNN::HostMemoryPool::trim();
    MNN::HostMemoryPool::setFillForTesting(c.fill);
    const std::vector<float> scores = runModel(net.get(), kShapeA, input, {c.threads, false}, &error);
    ASSERT_FALSE(scores.empty()) << error;
    EXPECT_TRUE(sameBits(scores, fresh));
  }
}

TEST_F(PooledSessions, SessionResizedTwiceScoresAsAFreshOne) {
  InterpreterPtr net = tiny();
  std::string error;
  const std::vector<float> freshA = runModel(net.get(), kShapeA, inputFor(kShapeA), {4, false}, &error);
  ASSERT_FALSE(freshA.empty()) << error;
  MNN::HostMemoryPool::trim();
  const std::vector<float> freshB = runModel(net.get(), kShapeB, inputFor(kShapeB), {4, false}, &error);
  ASSERT_FALSE(freshB.empty()) << error;

  MNN::HostMemoryPool::setFillForTesting(0xFF);
  MNN::BackendConfig backend;
  MNN::Session* session = net->createSession(cpuConfig({4, false}, &backend));
  ASSERT_NE(session, nullptr);
  MNN::Tensor* in = net->getSessionInput(session, nullptr);
  // A, then B, then A again: each resize replaces the storage of the one before.
  const std::vector<std::vector<int>> shapes = {kShapeA, kShapeB, kShapeA};
  for (const std::vector<int>& shape : shapes) {
    SCOPED_TRACE("shape " + std::to_string(shape[2]) + "x" + std::to_string(shape[3]) + "x" + std::to_string(shape[4]));
    net->resizeTensor(in, shape);
    net->resizeSession(session);
    ASSERT_EQ(net->getResizeError(session), "");
    std::vector<float> input = inputFor(shape);
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(shape, input.data(), MNN::Tensor::CAFFE));
    ASSERT_TRUE(in->copyFromHostTensor(host.get()));
    ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
    MNN::Tensor* out = net->getSessionOutput(session, nullptr);
    std::vector<float> scores(static_cast<size_t>(out->elementSize()));
    std::unique_ptr<MNN::Tensor> hostOut(MNN::Tensor::create<float>(out->shape(), scores.data(), MNN::Tensor::CAFFE));
    ASSERT_TRUE(out->copyToHostTensor(hostOut.get()));
    EXPECT_TRUE(sameBits(scores, shape == kShapeA ? freshA : freshB));
  }
  net->releaseSession(session);
}

// A block given back while the pool's list cannot grow (no memory for it, as after a trim left
// the list without room) goes back to the system instead: destructors give blocks back, and an
// exception there would end the process.
TEST_F(PooledSessions, ABlockGivenBackWithoutMemoryForTheListIsFreedNotThrown) {
  struct Holder {
    MNN::HostBlock block;
    ~Holder() { MNN::HostMemoryPool::release(block); }
  };
  for (int round = 0; round < 2; ++round) {
    std::optional<Holder> holder;
    holder.emplace();
    holder->block = MNN::HostMemoryPool::acquire(size_t{1} << 20, nullptr);
    ASSERT_NE(holder->block.data, nullptr);
    MNN::HostMemoryPool::trim();
    {
      zorp_test::FailingAllocation failing(0);
      holder.reset();
    }
    EXPECT_EQ(MNN::HostMemoryPool::idleBytes(), 0u);
  }
  // With memory, the pool keeps blocks again.
  MNN::HostBlock block = MNN::HostMemoryPool::acquire(size_t{1} << 20, nullptr);
  MNN::HostMemoryPool::release(block);
  EXPECT_EQ(MNN::HostMemoryPool::idleBytes(), block.bytes);
}

// The next session of the same model (the next fold) plans what the last one gave back to the
// pool: those blocks count as available, for the plan as a whole and for each of its tensors, so
// that a machine left with less fresh memory than the largest tensor still runs it. Without the
// pooled blocks it is refused.
TEST_F(PooledSessions, PooledBlocksCountAsAvailableForTheNextSession) {
  struct Restore {
    ~Restore() { MNN::setAvailableMemoryForTesting(0); }
  } restore;
  InterpreterPtr net = tiny();
  const std::vector<float> input = inputFor(kShapeA);
  std::string error;
  const std::vector<float> first = runModel(net.get(), kShapeA, input, {2, false}, &error);
  ASSERT_FALSE(first.empty()) << error;
  ASSERT_GT(MNN::HostMemoryPool::idleBytes(), size_t{64} << 10);
  MNN::setAvailableMemoryForTesting(size_t{1} << 20);
  const std::vector<float> again = runModel(net.get(), kShapeA, input, {2, false}, &error);
  EXPECT_TRUE(sameBits(again, first)) << error;
  MNN::HostMemoryPool::trim();
  EXPECT_TRUE(runModel(net.get(), kShapeA, input, {2, false}, &error).empty());
}

// The share of a block's pages that are in memory.
double residentShare(const MNN::HostBlock& block) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(block.data) / page * page;
  const size_t pages = (reinterpret_cast<uintptr_t>(block.data) + block.bytes - begin + page - 1) / page;
  std::vector<unsigned char> in(pages);
  if (mincore(reinterpret_cast<void*>(begin), pages * page, in.data()) != 0) return -1;
  size_t resident = 0;
  for (unsigned char c : in) resident += c & 1;
  return static_cast<double>(resident) / static_cast<double>(pages);
}

std::atomic<bool> gStop{false};

TEST_F(PooledSessions, AStopRequestCutsTheFirstTouchOfAFreshBlockShort) {
  struct QueryScope {
    QueryScope() { MNN::setStopQuery([] { return gStop.load(); }); }
    ~QueryScope() {
      MNN::setStopQuery(nullptr);
      gStop = false;
    }
  } scope;
  MNN::ThreadTeam team(2);
  constexpr size_t kBytes = size_t{512} << 20;
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop requested" : "no stop");
    gStop = stop;
    MNN::HostBlock block = MNN::HostMemoryPool::acquire(kBytes, &team);
    ASSERT_NE(block.data, nullptr);
    const double share = residentShare(block);
    // Each of the two threads touches the first 64 MiB of its 256 MiB before it asks.
    if (stop) {
      EXPECT_LT(share, 0.5);
    } else {
      EXPECT_GT(share, 0.99);
    }
    // What was not touched is still usable storage.
    block.data[block.bytes - 1] = 1;
    EXPECT_EQ(block.data[block.bytes - 1], 1);
    MNN::HostMemoryPool::release(block);
    MNN::HostMemoryPool::trim();
  }
}

}  // namespace
