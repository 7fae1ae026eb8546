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
#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>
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
#include <vector>

#include <MNN/GeometrySwitch.hpp>
#include <MNN/Interpreter.hpp>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/ConvolutionCommon.hpp"
#include "mnn/core/ModelLoader.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/Session.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "mnn/cpu/CPUKernels.hpp"
#include "mnn/cpu/OneDNNConvolution3D.hpp"
#include "bench/mnn/mnn_bench_util.hpp"
#include "mnn_model_generated.h"

namespace {

using mnn_bench::Clock;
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

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "48x48x32,96x96x64";
  std::string threadList = "1,8";
  int reps = 3;
  bool torch = true;
  bool profile = false;
  bool tiny = false;
  bool sizesGiven = false;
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
      std::fprintf(stderr, "usage: %s [--sizes ZxYxX,...] [--threads N,...] [--reps N] [--no-torch] [--profile] [--tiny] [--kernels LEVEL]\n", argv[0]);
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
      const std::vector<mnn_bench::ConvRecord> convs = mnn_bench::recordConvolutions(net.get(), session);
      std::vector<double> times;
      for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        net->runSession(session);
        times.push_back(msSince(t0));
      }
      const double runtimeMs = median(times);
      if (profile) printProfile(net.get(), session, reps);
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
      std::fflush(stdout);
    }
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of this process: %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
