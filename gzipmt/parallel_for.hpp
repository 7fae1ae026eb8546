#pragma once
// Short-lived worker threads that take indices from one shared atomic counter, the calling
// thread working as one of them.

#include <atomic>
#include <cstdint>
#include <functional>

namespace zorp {

// Shared state of one parallel_for call.
struct ParallelForState {
  std::atomic<int64_t> next_index{0};
  uint64_t count = 0;
  const std::function<void(uint64_t)>* body = nullptr;
  std::atomic<bool> ok{true};
};

// The thread count a decode uses: threads below 1 stand for the hardware's thread count (1 when
// it reports 0); the result is at most kMaxDecodeThreads.
constexpr int kMaxDecodeThreads = 256;
int resolve_thread_count(int threads);

// Runs body(i) for every i in [0, count). With fewer than two workers everything runs on the
// calling thread, in order, and an exception from the body propagates. Otherwise min(count,
// threads) workers (the calling thread one of them) take indices until none are left; a body that
// throws on a worker clears the returned flag and the worker goes on with the next index. A thread
// that cannot be started does not fail the call: the threads that did start, and the calling
// thread, do all the work. Every started thread is joined before the call returns.
bool parallel_for(uint64_t count, int threads, const std::function<void(uint64_t)>& body);

namespace testing_hooks {
// For tests only: when >= 0, every thread start after that many in one parallel_for call fails as
// if the system had refused it (or, with out_of_memory, as if its start-up record could not be
// allocated). -1 (the default) turns this off.
void set_thread_start_limit(int limit, bool out_of_memory = false);
}  // namespace testing_hooks

}  // namespace zorp
