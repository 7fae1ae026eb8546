// Thread teams made while memory runs out: a team that gets fewer workers than it asked for
// still runs every task, and the sliding window's teams leave nothing behind that a later call
// would trip over.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mnn/core/ThreadTeam.hpp"
#include "pipeline/sliding_window.hpp"
#include "tests/support/failing_new.hpp"

namespace {

using zorp_test::FailingAllocation;

// Whichever of its first allocations fails (the list of workers, a worker's start), the team
// starts with fewer workers instead of failing, and its loops run every task once.
TEST(ThreadTeamMemory, AWorkerWithoutMemoryLeavesTheTeamSmaller) {
  for (int before : {0, 1, 2}) {
    SCOPED_TRACE("allocations before the failure: " + std::to_string(before));
    MNN::ThreadTeam team(4);
    int running = 0;
    {
      FailingAllocation failing(before);
      ASSERT_NO_THROW(running = team.running());
    }
    EXPECT_GE(running, 1);
    EXPECT_LT(running, 4);
    std::vector<std::atomic<int>> runs(100);
    team.run(100, [&](int64_t task, int) { runs[static_cast<size_t>(task)]++; });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

// A host team that cannot be made (whichever of its allocations fails: the team, its list of
// workers, a worker's start, its place among the teams) is the loop's error; the next call's
// sliding window, which sends every host team to sleep first, runs as if the failed team had
// never been asked for, and a team of that size is made anew.
TEST(ThreadTeamMemory, AHostTeamWithoutMemoryIsAnErrorAndLeavesNoTeamBehind) {
  const auto ranges = zorp::split_units(8, 4);
  const std::function<void(int64_t, int64_t)> nothing = [](int64_t, int64_t) {};
  zorp::Volume volume;
  volume.nz = volume.ny = volume.nx = 4;
  volume.samples.assign(64, 0.0f);
  const int64_t patch[3] = {4, 4, 4};
  const zorp::EngineFactory no_engine = [](const std::string&, const int64_t*, int32_t, const std::string&,
                                           const zorp::EngineOptions&, bool) { return std::unique_ptr<zorp::Engine>(); };
  for (int before : {0, 1, 2, 3}) {
    SCOPED_TRACE("allocations before the failure: " + std::to_string(before));
    zorp::release_host_threads();
    {
      FailingAllocation failing(before);
      EXPECT_ANY_THROW(zorp::run_ranges(ranges, nothing, 4));
    }
    try {
      zorp::sliding_window(volume, {"model"}, patch, 1, 4, 0.5f, false, "cpu", "", zorp::EngineOptions{}, no_engine);
      ADD_FAILURE() << "a factory without an engine must fail the call";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("returned no engine"), std::string::npos) << e.what();
    }
    std::atomic<int> calls{0};
    zorp::run_ranges(ranges, [&](int64_t, int64_t) { calls.fetch_add(1); }, 4);
    EXPECT_EQ(calls.load(), 4);
  }
  zorp::release_host_threads();
}

}  // namespace
