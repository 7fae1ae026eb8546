#pragma once

// The thread count of the pipeline's parallel loops for the span of a call.

#include <algorithm>
#include <thread>

#include <omp.h>

namespace zorp {

// Runs the calling thread's OpenMP loops on `threads` threads until it is destroyed, then gives
// back the count it found (also when an exception passes). At least one thread, and no more than
// the machine's cores: a very large setting must not start a team of thousands of threads.
class LoopThreads {
 public:
  explicit LoopThreads(int threads) : saved_(omp_get_max_threads()) {
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    omp_set_num_threads(std::clamp(threads, 1, cores));
  }
  ~LoopThreads() { omp_set_num_threads(saved_); }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

 private:
  int saved_;
};

}  // namespace zorp
