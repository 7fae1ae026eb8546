// The runtime's CPU session on the unet32 fixture architecture, against PyTorch on the same
// architecture and input (Debian python3-torch, run as /usr/bin/python3) and against the time
// oneDNN needs for the network's convolutions alone, all measured in the same run. Prints the
// times, GFLOP/s, the ratios, the session's memory plan against the largest sum of its live
// activations, and the memory the session made resident (weights and work buffers included).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORP_BUILD_BENCH=ON
//   cmake --build build-bench --target mnn_unet_bench
//   build-bench/bench/mnn/mnn_unet_bench [--sizes 48x48x32,96x96x64] [--threads 1,8] [--reps 3] [--no-torch]
//                                        [--profile]   (per-operator times of the runtime's session)
//                                        [--tiny]      (the tiny fixture model, 8 base features, one
//                                                       32x32x24 tile unless --sizes says otherwise)
//                                        [--kernels portable|avx2|avx512]  (the runtime's own kernels
//                                                       at that level; ONEDNN_MAX_CPU_ISA=AVX2 in the
//                                                       environment caps oneDNN likewise)
//                                        [--load N]    (also times the session while N processes
//                                                       that this program starts and stops keep N
//                                                       cores busy; prints loaded / quiet)
//
// Besides wall times it prints the process's CPU time per run (cores used = CPU / wall), and
// the Winograd layers' speed counted on the multiplications they really perform, as a fraction
// of the machine's peak measured by an FMA-only loop on the same threads in the same run.
#include <immintrin.h>
#include <malloc.h>
#include <omp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <MNN/GeometrySwitch.hpp>
#include <MNN/Interpreter.hpp>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/core/ModelLoader.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/Session.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUConvolutionFusion.hpp"
#include "mnn/cpu/CPUKernels.hpp"
#include "mnn/cpu/OneDNNConvolution3D.hpp"
#include "bench/mnn/mnn_bench_util.hpp"
#include "mnn_model_generated.h"

namespace {

using mnn_bench::Clock;
using mnn_bench::ConvRecord;
using mnn_bench::median;
using mnn_bench::msSince;
using mnn_bench::packedTensor;
using mnn_bench::split;

// The process's resident memory now, from /proc/self/statm.
double residentMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// CPU time of the whole process (all threads), in milliseconds.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Median wall and process CPU time of `reps` runs of a session.
struct RunTimes {
  double wallMs = 0.0;
  double cpuMs = 0.0;
};

RunTimes timeRuns(MNN::Interpreter* net, MNN::Session* session, int reps) {
  std::vector<double> wall, cpu;
  for (int r = 0; r < reps; ++r) {
    const double c0 = cpuMs();
    const auto t0 = Clock::now();
    net->runSession(session);
    wall.push_back(msSince(t0));
    cpu.push_back(cpuMs() - c0);
  }
  return {median(wall), median(cpu)};
}

// Processes that keep `count` cores busy until stopped.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) mPids.push_back(pid);
    }
    usleep(100000);  // let the scheduler spread them
  }
  ~BusyProcesses() {
    for (pid_t pid : mPids) kill(pid, SIGKILL);
    for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> mPids;
};

// Floating-point operations per second of `threads` threads doing nothing but independent
// fused multiply-adds at the kernels' vector width (the machine's peak for the kernels).
template <int W, class Fn>
double fmaPeak(int threads, Fn loop) {
  constexpr long kIterations = 20000000;
  std::vector<std::thread> team;
  std::vector<float> sink(static_cast<size_t>(threads));
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) team.emplace_back([&, t] { sink[static_cast<size_t>(t)] = loop(kIterations); });
  for (std::thread& th : team) th.join();
  const double seconds = msSince(t0) / 1e3;
  return 2.0 * 12.0 * W * static_cast<double>(kIterations) * threads / seconds;
}

__attribute__((target("avx512f"))) float fmaLoop512(long iterations) {
  __m512 acc[12];
#pragma GCC unroll 12
  for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i));
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  for (long n = 0; n < iterations; ++n) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
  }
  float out[16];
  __m512 sum = acc[0];
  for (int i = 1; i < 12; ++i) sum = _mm512_add_ps(sum, acc[i]);
  _mm512_storeu_ps(out, sum);
  return out[0];
}

// The peak of the AVX-512 kernels; 0 (not measured) for the other levels.
double machinePeak(int threads) {
  return MNN::kernels::table().level == MNN::kernels::Level::Avx512 ? fmaPeak<16>(threads, fmaLoop512) : 0.0;
}


double torchMs(const std::vector<int>& size, int threads, int reps, int base) {
  const std::string cmd = std::string("/usr/bin/python3 ") + ZORP_SOURCE_DIR + "/bench/mnn/torch_unet.py " +
                          ZORP_FIXTURES + "/unet.py " + std::to_string(size[0]) + " " + std::to_string(size[1]) + " " +
                          std::to_string(size[2]) + " " + std::to_string(threads) + " " + std::to_string(reps) + " " +
                          std::to_string(base) + " 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return -1.0;
  char line[256] = {0};
  double ms = -1.0;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    if (std::strncmp(line, "ms ", 3) == 0) ms = std::atof(line + 3);
  }
  pclose(pipe);
  return ms;
}

// Per-operator wall times (median over runs), in run order and summed by operator type.
void printProfile(MNN::Interpreter* net, MNN::Session* session, int reps) {
  std::vector<std::string> names, types;
  std::vector<std::vector<double>> times;
  Clock::time_point start;
  size_t index = 0;
  MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
    start = Clock::now();
    return true;
  };
  MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
    const double ms = msSince(start);
    if (index >= names.size()) {
      names.push_back(info->name());
      types.push_back(info->type());
      times.emplace_back();
    }
    times[index++].push_back(ms);
    return true;
  };
  for (int r = 0; r < reps; ++r) {
    index = 0;
    net->runSessionWithCallBackInfo(session, before, after);
  }
  std::map<std::string, double> byType;
  double total = 0.0;
  for (size_t i = 0; i < names.size(); ++i) {
    const double ms = median(times[i]);
    byType[types[i]] += ms;
    total += ms;
    std::printf("    %-16s %-40s %8.2f ms\n", types[i].c_str(), names[i].substr(0, 40).c_str(), ms);
  }
  for (const auto& entry : byType) std::printf("    %-16s %8.2f ms\n", entry.first.c_str(), entry.second);
  std::printf("    %-16s %8.2f ms\n", "all", total);
}

// The model's convolution that a recorded run met, resolved for the input it read: false when
// it is not found or does not resolve.
bool resolveRecorded(const MNN::Content* content, const ConvRecord& r, const MNN::Op** op, MNN::Conv3DParams* p,
                     std::vector<int>* inShape, std::vector<int>* outShape) {
  *op = nullptr;
  for (const MNN::Op* candidate : content->ops) {
    if (candidate->name() != nullptr && candidate->name()->str() == r.name &&
        (candidate->type() == MNN::OpType_Convolution3D || candidate->type() == MNN::OpType_ConvTranspose3D)) {
      *op = candidate;
    }
  }
  if (*op == nullptr) return false;
  // A convolution that reads a concatenation in place sees its first part as input 0.
  *inShape = r.in;
  const int declared = (*op)->main_as_Convolution3D()->common()->inputCount();
  if (declared > 0) (*inShape)[1] = declared;
  std::string error;
  return MNN::resolveConv3D(*op, (*op)->type() == MNN::OpType_ConvTranspose3D, *inShape, p, outShape, &error);
}

struct WinogradShare {
  int layers = 0;
  double ms = 0.0;     // their summed median times
  double flops = 0.0;  // the multiplications and additions of their products (216 per tile and channel pair)
};

// Times of the session's convolutions that run by the Winograd transform, from per-operator
// callbacks (median over runs).
WinogradShare winogradShare(MNN::Interpreter* net, MNN::Session* session, const MNN::Content* content,
                            const std::vector<ConvRecord>& convs, int reps) {
  std::map<std::string, double> flops;
  for (const ConvRecord& r : convs) {
    const MNN::Op* op = nullptr;
    MNN::Conv3DParams p;
    std::vector<int> inShape, outShape;
    if (!resolveRecorded(content, r, &op, &p, &inShape, &outShape)) continue;
    if (op->type() != MNN::OpType_Convolution3D || !MNN::cpuConvolutionUsesWinograd(p)) continue;
    double tiles = static_cast<double>(outShape[0]);
    for (int axis = 0; axis < 3; ++axis) tiles *= (outShape[static_cast<size_t>(2 + axis)] + 3) / 4;
    flops[r.name] = 2.0 * tiles * 216.0 * p.inputChannels * p.outputChannels;
  }
  std::map<std::string, std::vector<double>> times;
  Clock::time_point start;
  MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
    start = Clock::now();
    return true;
  };
  MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
    const double ms = msSince(start);
    if (flops.count(info->name()) != 0) times[info->name()].push_back(ms);
    return true;
  };
  for (int r = 0; r < reps; ++r) net->runSessionWithCallBackInfo(session, before, after);
  WinogradShare share;
  for (const auto& entry : times) {
    ++share.layers;
    share.ms += median(entry.second);
    share.flops += flops[entry.first];
  }
  return share;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "48x48x32,96x96x64";
  std::string threadList = "1,8";
  int reps = 3;
  bool torch = true;
  bool profile = false;
  bool tiny = false;
  bool sizesGiven = false;
  int load = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes = argv[++i];
      sizesGiven = true;
    }
    else if (arg == "--threads" && i + 1 < argc) threadList = argv[++i];
    else if (arg == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--no-torch") torch = false;
    else if (arg == "--profile") profile = true;
    else if (arg == "--tiny") tiny = true;
    else if (arg == "--load" && i + 1 < argc) load = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--kernels" && i + 1 < argc) {
      const std::string level = argv[++i];
      const MNN::kernels::Level l = level == "portable" ? MNN::kernels::Level::Portable
                                    : level == "avx2"   ? MNN::kernels::Level::Avx2
                                                        : MNN::kernels::Level::Avx512;
      if (!MNN::kernels::useLevel(l)) {
        std::fprintf(stderr, "this machine cannot run the %s kernels\n", level.c_str());
        return 2;
      }
    }
    else {
      std::fprintf(stderr, "usage: %s [--sizes ZxYxX,...] [--threads N,...] [--reps N] [--no-torch] [--profile] [--tiny] [--kernels LEVEL] [--load N]\n", argv[0]);
      return 2;
    }
  }
  // As the engine runs it: 3-D convolutions reach the CPU backend whole.
  MNN::setConv3DGeometryRegistration([] {});
  const int base = tiny ? 8 : 32;
  if (tiny && !sizesGiven) sizes = "32x32x24";
  const std::string modelPath =
      std::string(ZORP_FIXTURES) + (tiny ? "/tiny_unet/tiny_unet_fp32.mnn" : "/unet32/unet32_fp32.mnn");
  std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net(MNN::Interpreter::createFromFile(modelPath.c_str()),
                                                                        MNN::Interpreter::destroy);
  if (!net) return 1;
  const std::unique_ptr<MNN::Content> loaded = mnn_bench::loadContent(modelPath);
  const MNN::Content* content = loaded.get();
  if (content == nullptr) return 1;

  std::printf("%s (%d base features, 18 classes), median of %d runs; machine: %d cores; kernels: %s\n",
              tiny ? "tiny_unet" : "unet32", base, reps, omp_get_num_procs(), MNN::kernels::table().name);
  std::printf("%-10s %3s | %10s %8s | %10s %8s | %10s %8s | %8s %8s %6s\n", "size", "thr", "runtime ms", "GFLOP/s",
              "torch ms", "rt/torch", "convs ms", "rt/convs", "plan MB", "live MB", "ratio");
  for (const std::string& sizeText : split(sizes, ',')) {
    std::vector<int> size;
    for (const std::string& v : split(sizeText, 'x')) size.push_back(std::atoi(v.c_str()));
    if (size.size() != 3) return 2;
    const std::vector<int> shape = {1, 1, size[0], size[1], size[2]};
    std::vector<float> input(static_cast<size_t>(size[0]) * size[1] * size[2]);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 2654435761u) % 1000) / 500.0f - 1.0f;
    for (const std::string& threadText : split(threadList, ',')) {
      const int threads = std::atoi(threadText.c_str());
      MNN::ScheduleConfig config;
      config.numThread = threads;
      malloc_trim(0);  // what earlier sessions freed goes back to the system first
      const double residentBefore = residentMB();
      MNN::Session* session = net->createSession(config);
      MNN::Tensor* in = net->getSessionInput(session, nullptr);
      net->resizeTensor(in, shape);
      net->resizeSession(session);
      if (!net->getResizeError(session).empty()) {
        std::fprintf(stderr, "resize failed: %s\n", net->getResizeError(session).c_str());
        return 1;
      }
      std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(shape, input.data(), MNN::Tensor::CAFFE));
      in->copyFromHostTensor(host.get());
      // One run with callbacks: where the convolutions are and what they read.
      const std::vector<ConvRecord> convs = mnn_bench::recordConvolutions(net.get(), session);
      const RunTimes quiet = timeRuns(net.get(), session, reps);
      const double runtimeMs = quiet.wallMs;
      const double runtimeCpuMs = quiet.cpuMs;
      if (profile) printProfile(net.get(), session, reps);
      const WinogradShare wino = winogradShare(net.get(), session, content, convs, reps);
      double loadedMs = 0.0, loadedCpuMs = 0.0;
      if (load > 0) {
        BusyProcesses busy(load);
        const RunTimes busyRuns = timeRuns(net.get(), session, reps);
        loadedMs = busyRuns.wallMs;
        loadedCpuMs = busyRuns.cpuMs;
      }
      const double peak = machinePeak(threads);
      float flopsM = 0.0f;
      net->getSessionInfo(session, MNN::Interpreter::FLOPS, &flopsM);
      size_t held = 0, live = 0;
      session->memoryPlan(&held, &live);
      // What the session made resident (its storage, weights, work buffers), as the system sees it.
      const double sessionResident = residentMB() - residentBefore;
      net->releaseSession(session);

      // The same convolutions alone, through oneDNN, on tensors in the same formats.
      const mnn_bench::ConvolutionsAlone alone = mnn_bench::oneDnnConvolutionsAlone(content, convs, threads, reps);
      const double convMs = alone.ms;
      const double convFlops = alone.flops;
      const double tMs = torch ? torchMs(size, threads, reps, base) : -1.0;
      const double gflop = flopsM / 1000.0;
      std::printf("%-10s %3d | %10.1f %8.0f | %10.1f %8.2f | %10.1f %8.2f | %8.0f %8.0f %6.2f\n", sizeText.c_str(),
                  threads, runtimeMs, gflop / (runtimeMs / 1000.0), tMs, tMs > 0 ? runtimeMs / tMs : 0.0, convMs,
                  runtimeMs / convMs, static_cast<double>(held) / 1048576.0, static_cast<double>(live) / 1048576.0,
                  live > 0 ? static_cast<double>(held) / static_cast<double>(live) : 0.0);
      std::printf("%-10s %3s   network %.1f GFLOP, convolutions %.1f GFLOP (%d) at %.0f GFLOP/s; session resident %.0f MB (%.2fx live)\n",
                  "", "", gflop, convFlops / 1e9, alone.count, convFlops / 1e9 / (convMs / 1000.0),
                  sessionResident, live > 0 ? sessionResident * 1048576.0 / static_cast<double>(live) : 0.0);
      std::printf("%-10s %3s   CPU time %.1f ms per run (%.2f cores)\n", "", "", runtimeCpuMs, runtimeCpuMs / runtimeMs);
      if (wino.ms > 0.0) {
        const double rate = wino.flops / (wino.ms / 1e3);
        std::printf("%-10s %3s   Winograd layers (%d): %.1f ms, %.0f GFLOP/s on their own products = %.2f of peak "
                    "(AVX-512 FMA loop %.0f GFLOP/s), %.2f of the run\n",
                    "", "", wino.layers, wino.ms, rate / 1e9, peak > 0 ? rate / peak : 0.0, peak / 1e9,
                    wino.ms / runtimeMs);
      }
      if (load > 0) {
        std::printf("%-10s %3s   with %d cores busy elsewhere: %.1f ms (%.2fx quiet), CPU time %.1f ms (%.2f cores)\n",
                    "", "", load, loadedMs, loadedMs / runtimeMs, loadedCpuMs, loadedCpuMs / loadedMs);
      }
      std::fflush(stdout);
    }
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of this process: %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
