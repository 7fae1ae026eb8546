// The CPU backend's thread team: every task once, on no more threads than the team has, the
// caller among them; failures carried back to the caller; idle workers asleep.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mnn/core/ThreadTeam.hpp"

namespace {

using MNN::ThreadTeam;

TEST(ThreadTeam, EveryTaskOnceOnAtMostTheTeamsThreads) {
  for (int size : {1, 2, 3, 8}) {
    ThreadTeam team(size);
    for (int64_t count : {0, 1, 2, 7, 1000}) {
      SCOPED_TRACE("size=" + std::to_string(size) + " count=" + std::to_string(count));
      std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
      std::mutex mutex;
      std::set<std::thread::id> threads;
      bool badMember = false;
      bool callerIsMemberZero = true;
      const std::thread::id caller = std::this_thread::get_id();
      team.run(count, [&](int64_t task, int member) {
        runs[static_cast<size_t>(task)]++;
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        if (member < 0 || member >= size) badMember = true;
        if ((member == 0) != (std::this_thread::get_id() == caller)) callerIsMemberZero = false;
      });
      for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
      EXPECT_LE(static_cast<int>(threads.size()), size);
      EXPECT_FALSE(badMember);
      EXPECT_TRUE(callerIsMemberZero);
    }
  }
}

TEST(ThreadTeam, RangesCoverTheIndicesOnce) {
  ThreadTeam team(4);
  for (int64_t count : {1, 5, 64, 1001}) {
    for (int64_t grain : {int64_t(0), int64_t(1), int64_t(7), team.evenGrain(count)}) {
      for (bool parallel : {true, false}) {
        std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
        team.ranges(count, grain, [&](int64_t begin, int64_t end, int) {
          for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)]++;
        }, parallel);
        for (const auto& h : hits) EXPECT_EQ(h.load(), 1) << count << " " << grain;
      }
    }
  }
}

// A loop inside a task runs on that task's thread with its member number; the team is not
// entered twice.
TEST(ThreadTeam, NestedLoopsRunInline) {
  ThreadTeam team(4);
  std::atomic<int> mismatches{0};
  std::atomic<int> inner{0};
  team.run(16, [&](int64_t, int member) {
    const std::thread::id self = std::this_thread::get_id();
    team.run(5, [&](int64_t, int innerMember) {
      if (innerMember != member || std::this_thread::get_id() != self) mismatches++;
      inner++;
    });
  });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(inner.load(), 16 * 5);
}

TEST(ThreadTeam, ATaskFailureReachesTheCallerAndTheTeamGoesOn) {
  ThreadTeam team(4);
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW(team.run(100, [](int64_t task, int) {
      if (task == 37) throw std::runtime_error("task failed");
    }), std::runtime_error);
    std::atomic<int> done{0};
    team.run(50, [&](int64_t, int) { done++; });
    EXPECT_EQ(done.load(), 50);
  }
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Between loops the workers sleep: a team of 8 that waits 200 ms uses a small part of one
// core, where spinning workers would use several cores for the whole wait.
TEST(ThreadTeam, IdleWorkersSleep) {
  ThreadTeam team(8);
  std::atomic<int64_t> sink{0};
  for (int i = 0; i < 20; ++i) team.run(64, [&](int64_t task, int) { sink += task; });
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = processCpuSeconds() - before;
  EXPECT_LT(idle, 0.1);
  team.run(64, [&](int64_t task, int) { sink += task; });
  EXPECT_EQ(sink.load(), 21 * (64 * 63 / 2));
}

// A team that polls long between loops: after rest() its idle workers sleep at once, and the
// next loop wakes them and runs every task. Running loops on both sides of the rest(), so that
// a worker still finishing the loop before the call rests too.
TEST(ThreadTeam, RestSendsPollingWorkersToSleep) {
  ThreadTeam team(4, std::chrono::seconds(10));
  std::atomic<int64_t> sink{0};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) team.run(64, [&](int64_t task, int) { sink += task; });
    team.rest();
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(processCpuSeconds() - before, 0.1) << "round " << round;
  }
  team.run(64, [&](int64_t task, int) { sink += task; });
  EXPECT_EQ(sink.load(), 16 * (64 * 63 / 2));
}

}  // namespace
