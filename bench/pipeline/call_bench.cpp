// Host-side work of one whole call, everything but the network: a 256x256x176 int16 image at
// 1 mm through the canonical copy, crop, z-score, cubic resample to 0.75 mm, the sliding window
// with an engine that lends its scores from a table the way the CPU session does (18 classes,
// one fold), the back-resampling of the scores and the labels in the input's axes. Each stage is
// set against one copy of an accumulator-sized buffer on the same threads, measured in the same
// run (the best of three copies); the peak resident memory of the call is reported. The call runs
// with fresh memory, then again in the same process `calls - 1` times (a user's next scans): the
// best and the median of those repeated calls are shown, each stage's figures from the same call.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORP_BUILD_BENCH=ON
//   cmake --build build-bench --target call_bench
//   build-bench/bench/pipeline/call_bench [threads (0: all cores)] [patch ZxYxX (default 256x256x192)] [calls (default 2)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/pipeline/bench_util.hpp"
#include "pipeline/console.hpp"

namespace zorp {
void console_print(const char*) {}  // the benchmark runs with the console off
}  // namespace zorp

int main(int argc, char** argv) {
  using bench::Clock;
  using bench::ms_since;
  int32_t threads = argc > 1 ? std::atoi(argv[1]) : 0;
  if (threads <= 0) threads = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  int64_t patch[3] = {256, 256, 192};
  if (argc > 2 && std::sscanf(argv[2], "%ldx%ldx%ld", &patch[0], &patch[1], &patch[2]) != 3) {
    std::fprintf(stderr, "patch must be ZxYxX\n");
    return 2;
  }
  const int calls = argc > 3 ? std::atoi(argv[3]) : 2;
  if (calls < 2) {
    std::fprintf(stderr, "calls must be at least 2\n");
    return 2;
  }
  const int64_t dims[3] = {256, 256, 176};
  const int64_t C = 18;
  const float spacing = 0.75f;
  const std::vector<int16_t> image = bench::noisy_image(dims);

  double engine_ms = 0.0;
  zorp::EngineFactory factory = [&](const std::string&, const int64_t p[3], int32_t, const std::string&,
                                    const zorp::EngineOptions&, bool) -> std::unique_ptr<zorp::Engine> {
    // Filling the table stands for making the network's session: engine time, not host time.
    const auto t0 = Clock::now();
    auto engine = std::make_unique<bench::TableEngine>(C, p[0] * p[1] * p[2], &engine_ms);
    engine_ms += ms_since(t0);
    return engine;
  };
  const double rss_before = bench::peak_rss_mib();
  int64_t work[3] = {0, 0, 0};
  // The first call faults in all its memory; the next ones (a user's next scans) find the pages
  // the process has already used.
  std::vector<std::vector<bench::Stage>> runs(static_cast<size_t>(calls));
  std::vector<double> call_ms(static_cast<size_t>(calls), 0.0);
  for (size_t r = 0; r < runs.size(); ++r) {
    engine_ms = 0.0;
    runs[r] = bench::run_call(image, dims, spacing, patch, C, threads, factory, work);
    for (bench::Stage& st : runs[r]) {
      if (std::string(st.name) == "sliding window") {
        st.ms -= engine_ms;
        st.name = "sliding window (host part)";
      }
      call_ms[r] += st.ms;
    }
  }
  // The repeated calls by their host time: the best one and the median one.
  std::vector<size_t> order;
  for (size_t r = 1; r < runs.size(); ++r) order.push_back(r);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return call_ms[a] < call_ms[b]; });
  const size_t best = order.front();
  const size_t median = order[(order.size() - 1) / 2];
  const double rss_peak = bench::peak_rss_mib();
  const int64_t acc_bytes = C * std::max(patch[0], work[0]) * std::max(patch[1], work[1]) *
                            std::max(patch[2], work[2]) * 4;
  const double copy_ms = bench::parallel_copy_ms(static_cast<size_t>(acc_bytes), threads);

  std::printf("whole call, host side: image %ldx%ldx%ld int16, working grid %ldx%ldx%ld, "
              "patch %ldx%ldx%ld, %ld classes, 1 fold, threads %d\n",
              dims[0], dims[1], dims[2], work[0], work[1], work[2], patch[0], patch[1], patch[2], C, threads);
  std::printf("reference: copy of %.0f MiB on %d threads: %.1f ms\n", acc_bytes / 1048576.0, threads, copy_ms);
  std::printf("%-28s %10s %8s %10s %8s %10s %8s   (repeated calls: %d)\n", "stage", "1st ms", "x copy", "best ms",
              "x copy", "median ms", "x copy", calls - 1);
  for (size_t i = 0; i < runs[0].size(); ++i) {
    std::printf("%-28s %10.1f %8.2f %10.1f %8.2f %10.1f %8.2f\n", runs[0][i].name, runs[0][i].ms,
                runs[0][i].ms / copy_ms, runs[best][i].ms, runs[best][i].ms / copy_ms, runs[median][i].ms,
                runs[median][i].ms / copy_ms);
  }
  std::printf("%-28s %10.1f %8.2f %10.1f %8.2f %10.1f %8.2f   (target: at most 20 at patch 128x128x96)\n",
              "host stages (engine excluded)", call_ms[0], call_ms[0] / copy_ms, call_ms[best], call_ms[best] / copy_ms,
              call_ms[median], call_ms[median] / copy_ms);
  std::printf("engine (table made and lent), last call: %.1f ms (not counted)\n", engine_ms);
  std::printf("peak memory: %.0f MiB (%.0f MiB before the call), %.2fx the accumulator\n", rss_peak,
              rss_before, rss_peak / (acc_bytes / 1048576.0));
  return 0;
}
