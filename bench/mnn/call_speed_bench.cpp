// Whole-call speed on the CPU with the runtime's engine (the unet32 fixture, 18 classes, one
// fold), each target's ratio against its reference measured in the same run:
//   prep  preparing a session (make_engine: load, session, resize) at the default patch and at
//         96x96x64, with fresh memory and again from the pool the session before left, against
//         one tile's run of that session;
//   call  the whole 256x256x176 int16 call at 1 mm, spacing 0.75, at the default patch, against
//         the sum of its tiles' run times (tiles x the median tile) plus its host stages; the
//         peak resident memory of the call next to the accumulator and the session's plan;
//   tile  a whole call on an image that is one 96x96x64 tile, against oneDNN running the
//         network's convolutions alone at the same shapes (fresh memory and pooled).
// The host stages at patch 128x128x96 against a copy of the accumulator are call_bench's.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORP_BUILD_BENCH=ON
//   cmake --build build-bench --target call_speed_bench
//   build-bench/bench/mnn/call_speed_bench [--threads 8] [--only call,prep,tile] [--patch 256x256x192]
//
// The default-patch sections need about 8 GB; "call" runs first, so that the peak it reports is
// the call's own.
#include <MNN/GeometrySwitch.hpp>
#include <MNN/Interpreter.hpp>

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/mnn/mnn_bench_util.hpp"
#include "bench/pipeline/bench_util.hpp"
#include "engine/make_engine.hpp"
#include "mnn/core/HostMemoryPool.hpp"
#include "pipeline/console.hpp"

namespace zorp {
void console_print(const char*) {}  // the benchmark runs with the console off
}  // namespace zorp

namespace {

using bench::Clock;
using bench::ms_since;

const std::string kModel = std::string(ZORP_FIXTURES) + "/unet32/unet32_fp32.mnn";
constexpr int64_t kClasses = 18;

// What the engines of one call took: preparation and each tile's run.
struct EngineTimes {
  double make_ms = 0.0;
  std::vector<double> tile_ms;
  double total() const {
    double t = make_ms;
    for (double v : tile_ms) t += v;
    return t;
  }
};

// The runtime's engine, its tiles timed.
class TimedEngine : public zorp::Engine {
 public:
  TimedEngine(std::unique_ptr<zorp::Engine> inner, EngineTimes* times) : inner_(std::move(inner)), times_(times) {}
  void run_tile(const float* patch, float* scores) override {
    const auto t0 = Clock::now();
    inner_->run_tile(patch, scores);
    times_->tile_ms.push_back(ms_since(t0));
  }
  ScoreView run_tile_in_place(const float* patch) override {
    const auto t0 = Clock::now();
    const ScoreView view = inner_->run_tile_in_place(patch);
    if (view.data != nullptr) times_->tile_ms.push_back(ms_since(t0));
    return view;
  }
  int64_t num_classes() const override { return inner_->num_classes(); }

 private:
  std::unique_ptr<zorp::Engine> inner_;
  EngineTimes* times_;
};

zorp::EngineFactory timed_factory(EngineTimes* times) {
  return [times](const std::string&, const int64_t p[3], int32_t threads, const std::string& device,
                 const zorp::EngineOptions& options, bool verbose) -> std::unique_ptr<zorp::Engine> {
    const auto t0 = Clock::now();
    auto engine = zorp::make_engine(kModel, p, threads, device, options, verbose);
    times->make_ms += ms_since(t0);
    return std::make_unique<TimedEngine>(std::move(engine), times);
  };
}

struct CallResult {
  double call_ms = 0.0;
  double host_ms = 0.0;  // everything but the engines
  EngineTimes engine;
  int64_t work[3] = {0, 0, 0};
  std::vector<bench::Stage> stages;  // the sliding window's with the engines' time taken out
};

CallResult whole_call(const int64_t dims[3], float spacing, const int64_t patch[3], int32_t threads) {
  const std::vector<int16_t> image = bench::noisy_image(dims);
  CallResult r;
  const auto t0 = Clock::now();
  r.stages = bench::run_call(image, dims, spacing, patch, kClasses, threads, timed_factory(&r.engine), r.work);
  r.call_ms = ms_since(t0);
  r.host_ms = r.call_ms - r.engine.total();
  for (bench::Stage& st : r.stages) {
    if (std::string(st.name) == "sliding window") st.ms -= r.engine.total();
  }
  return r;
}

void print_host_stages(const CallResult& r) {
  std::printf("  host stages (ms):");
  for (const bench::Stage& st : r.stages) std::printf("  %s %.0f", st.name, st.ms);
  std::printf("\n");
}

double tile_median(const EngineTimes& t) { return mnn_bench::median(t.tile_ms); }

// The session's memory plan at a patch, in MiB (storage, weights and work buffers).
double plan_mib(const int64_t patch[3], int32_t threads) {
  std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net(MNN::Interpreter::createFromFile(kModel.c_str()),
                                                                        MNN::Interpreter::destroy);
  MNN::ScheduleConfig config;
  config.numThread = threads;
  MNN::Session* session = net->createSession(config);
  net->resizeTensor(net->getSessionInput(session, nullptr),
                    {1, 1, static_cast<int>(patch[0]), static_cast<int>(patch[1]), static_cast<int>(patch[2])});
  net->resizeSession(session);
  float mb = 0.0f;
  net->getSessionInfo(session, MNN::Interpreter::MEMORY, &mb);
  net->releaseSession(session);
  return static_cast<double>(mb);
}

void section_call(const int64_t patch[3], int32_t threads) {
  const int64_t dims[3] = {256, 256, 176};
  MNN::HostMemoryPool::trim();
  const double rss_before = bench::peak_rss_mib();
  const CallResult r = whole_call(dims, 0.75f, patch, threads);
  const double rss_peak = bench::peak_rss_mib();
  const double tiles = static_cast<double>(r.engine.tile_ms.size());
  const double reference = tiles * tile_median(r.engine) + r.host_ms;
  int64_t padded[3];
  for (int a = 0; a < 3; ++a) padded[a] = std::max(patch[a], r.work[a]);
  const double acc_mib = static_cast<double>(kClasses * padded[0] * padded[1] * padded[2]) * 4.0 / 1048576.0;
  std::printf("\ncall: 256x256x176 int16 at 1 mm, spacing 0.75 -> working grid %ldx%ldx%ld, patch %ldx%ldx%ld, "
              "%.0f tiles, %d threads\n",
              r.work[0], r.work[1], r.work[2], patch[0], patch[1], patch[2], tiles, threads);
  std::printf("  whole call %.0f ms = preparation %.0f + tiles %.0f (median tile %.0f, first %.0f) + host stages %.0f\n",
              r.call_ms, r.engine.make_ms, r.engine.total() - r.engine.make_ms, tile_median(r.engine),
              r.engine.tile_ms.empty() ? 0.0 : r.engine.tile_ms.front(), r.host_ms);
  std::printf("  whole call / (tiles x median tile + host stages) = %.2f   (target: at most 1.25)\n",
              r.call_ms / reference);
  print_host_stages(r);
  const double plan = plan_mib(patch, threads);
  std::printf("  peak memory %.0f MiB (%.0f before the call); accumulator %.0f MiB, session plan %.0f MiB; "
              "peak / (accumulator + plan) = %.2f\n",
              rss_peak, rss_before, acc_mib, plan, rss_peak / (acc_mib + plan));
}

// Preparation of a session against one tile's run, fresh and from the pool.
void section_prep(const int64_t patch[3], int32_t threads) {
  std::vector<float> input(static_cast<size_t>(patch[0] * patch[1] * patch[2]));
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 2654435761u) % 1000) / 500.0f - 1.0f;
  MNN::HostMemoryPool::trim();
  double prep[2] = {0.0, 0.0};
  double tile = 0.0;
  for (int round = 0; round < 2; ++round) {  // round 1 finds the pool of round 0
    const auto t0 = Clock::now();
    auto engine = zorp::make_engine(kModel, patch, threads, "cpu", zorp::EngineOptions{}, false);
    prep[round] = ms_since(t0);
    std::vector<double> runs;
    for (int k = 0; k < 3; ++k) {
      const auto t1 = Clock::now();
      engine->run_tile_in_place(input.data());
      runs.push_back(ms_since(t1));
    }
    if (round == 0) tile = mnn_bench::median(runs);
  }
  std::printf("\nprep: patch %ldx%ldx%ld, %d threads: one tile %.0f ms\n", patch[0], patch[1], patch[2], threads, tile);
  std::printf("  preparation, fresh memory  %8.0f ms = %.2f x one tile   (target: at most 1)\n", prep[0], prep[0] / tile);
  std::printf("  preparation, pooled memory %8.0f ms = %.2f x one tile\n", prep[1], prep[1] / tile);
}

// A whole call on one 96x96x64 tile against oneDNN's convolutions alone at the same shapes.
void section_tile(int32_t threads) {
  // Canonical (Z, Y, X) = (96, 96, 64) from an identity affine: the array's axes are X, Y, Z.
  const int64_t dims[3] = {64, 96, 96};
  const int64_t patch[3] = {96, 96, 64};
  MNN::HostMemoryPool::trim();
  const CallResult fresh = whole_call(dims, 1.0f, patch, threads);
  const CallResult pooled = whole_call(dims, 1.0f, patch, threads);

  std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net(MNN::Interpreter::createFromFile(kModel.c_str()),
                                                                        MNN::Interpreter::destroy);
  MNN::ScheduleConfig config;
  config.numThread = threads;
  MNN::Session* session = net->createSession(config);
  net->resizeTensor(net->getSessionInput(session, nullptr), {1, 1, 96, 96, 64});
  net->resizeSession(session);
  const std::vector<mnn_bench::ConvRecord> convs = mnn_bench::recordConvolutions(net.get(), session);
  net->releaseSession(session);
  const std::unique_ptr<MNN::Content> content = mnn_bench::loadContent(kModel);
  const mnn_bench::ConvolutionsAlone alone = mnn_bench::oneDnnConvolutionsAlone(content.get(), convs, threads, 5);

  std::printf("\ntile: whole call on one 96x96x64 tile (working grid %ldx%ldx%ld), %d threads\n", fresh.work[0],
              fresh.work[1], fresh.work[2], threads);
  std::printf("  oneDNN, the %d convolutions alone: %.0f ms\n", alone.count, alone.ms);
  for (const CallResult* r : {&fresh, &pooled}) {
    std::printf("  call %-15s %6.0f ms (preparation %.0f, tile %.0f, host %.0f) = %.2f x oneDNN   (target: at most 1.5)\n",
                r == &fresh ? "(fresh memory)" : "(pooled memory)", r->call_ms, r->engine.make_ms,
                r->engine.total() - r->engine.make_ms, r->host_ms, r->call_ms / alone.ms);
    print_host_stages(*r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int32_t threads = 8;
  std::string only = "call,prep,tile";
  int64_t patch[3] = {256, 256, 192};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--patch" && i + 1 < argc &&
               std::sscanf(argv[++i], "%ldx%ldx%ld", &patch[0], &patch[1], &patch[2]) == 3) {
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--only call,prep,tile] [--patch ZxYxX]\n", argv[0]);
      return 2;
    }
  }
  // As the engine runs it: 3-D convolutions reach the CPU backend whole.
  MNN::setConv3DGeometryRegistration([] {});
  const std::vector<std::string> parts = mnn_bench::split(only, ',');
  auto wanted = [&](const char* name) { return std::find(parts.begin(), parts.end(), name) != parts.end(); };
  std::printf("call_speed_bench: unet32 fixture, %ld classes, %d threads, machine of %d cores\n", kClasses, threads,
              omp_get_num_procs());
  if (wanted("call")) section_call(patch, threads);
  if (wanted("prep")) {
    section_prep(patch, threads);
    const int64_t small[3] = {96, 96, 64};
    section_prep(small, threads);
  }
  if (wanted("tile")) section_tile(threads);
  return 0;
}
