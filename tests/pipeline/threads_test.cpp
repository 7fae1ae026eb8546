#include "pipeline/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

// The size of the team a plain parallel loop runs on.
int loop_team() {
  std::atomic<int> team{0};
#pragma omp parallel
  {
#pragma omp single
    team = omp_get_num_threads();
  }
  return team.load();
}

TEST(LoopThreads, LoopsRunOnTheCallsCountAndTheOldCountComesBack) {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int before = omp_get_max_threads();
  {
    zorp::LoopThreads scope(2);
    EXPECT_EQ(loop_team(), std::min(2, cores));
    {
      zorp::LoopThreads inner(1);
      EXPECT_EQ(loop_team(), 1);
    }
    EXPECT_EQ(loop_team(), std::min(2, cores));
  }
  EXPECT_EQ(omp_get_max_threads(), before);
  // Out-of-range settings: one thread at least, the machine's cores at most.
  const int settings[][2] = {{0, 1}, {-5, 1}, {1 << 20, cores}};
  for (const auto& s : settings) {
    zorp::LoopThreads scope(s[0]);
    EXPECT_EQ(omp_get_max_threads(), s[1]) << "setting " << s[0];
  }
  // An error leaving the call gives the count back too.
  try {
    zorp::LoopThreads scope(1);
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(omp_get_max_threads(), before);
}

}  // namespace
