#pragma once

// Pieces shared by the pipeline benchmarks: timing, peak memory and an engine that copies its
// scores from a table instead of running a network.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "pipeline/engine.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double best_of(int repeats, const std::function<double()>& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, run());
  return best;
}

inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Scores every patch with the same table, one copy per class: the cost of taking a session's
// output, with no network. The time spent in run_tile is added to *engine_ms.
class TableEngine : public zorp::Engine {
 public:
  TableEngine(int64_t classes, int64_t patch_count, double* engine_ms)
      : classes_(classes), table_(static_cast<size_t>(patch_count)), engine_ms_(engine_ms) {
    for (size_t i = 0; i < table_.size(); ++i) table_[i] = static_cast<float>(i % 251) * 0.01f;
  }
  void run_tile(const float*, float* scores) override {
    const auto t0 = Clock::now();
    for (int64_t c = 0; c < classes_; ++c) {
      std::memcpy(scores + static_cast<size_t>(c) * table_.size(), table_.data(),
                  table_.size() * sizeof(float));
    }
    *engine_ms_ += ms_since(t0);
  }
  int64_t num_classes() const override { return classes_; }

 private:
  int64_t classes_;
  std::vector<float> table_;
  double* engine_ms_;
};

}  // namespace bench
