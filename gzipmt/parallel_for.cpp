// The decoder's worker pool: threads started per call, indices handed out by fetch-and-add.
#include "gzipmt/parallel_for.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zorp {

namespace {

std::atomic<int> g_thread_start_limit{-1};
std::atomic<bool> g_thread_start_out_of_memory{false};

void worker_loop(ParallelForState& state) {
  for (;;) {
    const int64_t i = state.next_index.fetch_add(1);
    if (i < 0 || static_cast<uint64_t>(i) >= state.count) return;
    try {
      (*state.body)(static_cast<uint64_t>(i));
    } catch (...) {
      state.ok.exchange(false);
    }
  }
}

}  // namespace

int resolve_thread_count(int threads) {
  if (threads < 1) {
    const unsigned hardware = std::thread::hardware_concurrency();
    threads = hardware == 0 ? 1 : static_cast<int>(std::min<unsigned>(hardware, kMaxDecodeThreads));
  }
  return std::min(threads, kMaxDecodeThreads);
}

bool parallel_for(uint64_t count, int threads, const std::function<void(uint64_t)>& body) {
  threads = resolve_thread_count(threads);
  const uint64_t workers = std::min<uint64_t>(count, static_cast<uint64_t>(threads));
  if (workers < 2) {
    for (uint64_t i = 0; i < count; ++i) body(i);
    return true;
  }

  ParallelForState state;
  state.count = count;
  state.body = &body;
  std::vector<std::thread> started;
  started.reserve(static_cast<size_t>(workers - 1));
  const int limit = g_thread_start_limit.load();
  for (uint64_t t = 0; t + 1 < workers; ++t) {
    try {
      if (limit >= 0 && started.size() >= static_cast<size_t>(limit)) {
        if (g_thread_start_out_of_memory.load()) throw std::bad_alloc();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      started.emplace_back([&state] { worker_loop(state); });
    } catch (const std::exception&) {
      // The system refused the thread (std::system_error) or the memory for its start-up record
      // (std::bad_alloc): carry on with the threads that started. Leaving here with any of them
      // still joinable would terminate the process.
      break;
    }
  }
  worker_loop(state);
  for (std::thread& thread : started) thread.join();
  return state.ok.load();
}

namespace testing_hooks {
void set_thread_start_limit(int limit, bool out_of_memory) {
  g_thread_start_out_of_memory.store(out_of_memory);
  g_thread_start_limit.store(limit);
}
}  // namespace testing_hooks

}  // namespace zorp
