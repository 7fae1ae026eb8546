// The decoder's worker pool: every index once, exceptions, and threads that cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gzipmt/parallel_for.hpp"

namespace zorp {
namespace {

// Each test call collects three things: the return value of parallel_for, how many times each
// index ran, and the set of distinct thread ids that ran the body.
struct PoolRun {
  bool result = false;
  std::vector<int> runs;  // how often each index ran
  std::set<std::thread::id> threads;
};

// The body counts each call under the mutex, so runs and threads are exact even when workers
// overlap. A throwing_index of -1 never matches any index from 0 up, so no call throws. The 200 µs
// sleep keeps each call busy long enough for several threads to take part.
PoolRun run(uint64_t count, int threads, int throwing_index = -1) {
  PoolRun r;
  r.runs.assign(count, 0);
  std::mutex mutex;
  r.result = parallel_for(count, threads, [&](uint64_t i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++r.runs[i];
      r.threads.insert(std::this_thread::get_id());
    }
    // The throw comes after the call has been counted, so a throwing index still shows one run.
    if (static_cast<int>(i) == throwing_index) throw std::bad_alloc();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  return r;
}

TEST(ParallelFor, EveryIndexRunsExactlyOnce) {
  struct Case {
    uint64_t count;
    int threads;
    size_t max_threads;
  } cases[] = {{0, 8, 0}, {1, 8, 1}, {3, 8, 3}, {50, 4, 4}, {50, 1, 1}, {20, 0, 256}, {20, -5, 256}};
  for (const Case& c : cases) {
    const PoolRun r = run(c.count, c.threads);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.runs, std::vector<int>(c.count, 1)) << c.count << " on " << c.threads;
    EXPECT_LE(r.threads.size(), c.max_threads);
    // With one index or one thread, any call that runs must run on the calling thread.
    if (c.count == 1 || c.threads == 1) {
      EXPECT_TRUE(r.threads.empty() || *r.threads.begin() == std::this_thread::get_id());
    }
  }
}

TEST(ParallelFor, ThrowingBodyOnWorkersClearsTheFlagOnly) {
  // Index 7 throws on a worker. Every index still runs once and only the returned flag reports the
  // failure.
  const PoolRun r = run(40, 4, 7);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.runs, std::vector<int>(40, 1));
}

TEST(ParallelFor, ThrowingBodyInSerialModePropagates) {
  std::vector<int> ran;
  // With one thread the exception reaches the caller and stops the loop, so indices ran in order
  // and stopped at 3.
  EXPECT_THROW(parallel_for(10, 1,
                            [&](uint64_t i) {
                              ran.push_back(static_cast<int>(i));
                              if (i == 3) throw std::runtime_error("stop");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

// The system may refuse the thread itself or the memory for its start-up record; either way the
// threads already started (still running) and the calling thread finish the work.
TEST(ParallelFor, ThreadsThatCannotStartDoNotFailTheCall) {
  for (bool out_of_memory : {false, true}) {
    for (int limit : {0, 1, 2}) {
      SCOPED_TRACE(std::string(out_of_memory ? "no memory" : "no thread") + ", limit " + std::to_string(limit));
      // Limit is how many threads may start; when the flag is true a refused start fails for
      // memory. The limit is reset to -1 right after the run so later code starts threads
      // normally.
      testing_hooks::set_thread_start_limit(limit, out_of_memory);
      PoolRun r;
      EXPECT_NO_THROW(r = run(30, 4));
      testing_hooks::set_thread_start_limit(-1);
      EXPECT_TRUE(r.result);
      EXPECT_EQ(r.runs, std::vector<int>(30, 1));
      // At most the started workers plus the calling thread ran the body.
      EXPECT_LE(r.threads.size(), static_cast<size_t>(limit) + 1);
    }
  }
}

}  // namespace
}  // namespace zorp
