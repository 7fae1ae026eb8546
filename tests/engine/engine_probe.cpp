// A small program that the process tests run with chosen environments: the switches it shows
// are read once per process, and the profiling reports are printed at exit.
//
//   engine_probe register                    call the geometry registration directly
//   engine_probe engine <model> [again]      construct an engine (twice with "again", the
//                                            geometry switches set to 0 in between)
//   engine_probe tiles <model> <n> [late]    score n tiles (with "late", ZORPIZE_OP_PROFILE is
//                                            set to 1 after the first)
//   engine_probe opencl <model> <input> <reference> <pz> <py> <px> <n> [foreign|image]
//                                            n engines on the OpenCL CPU device (selected
//                                            explicitly), one tile each, checked against the
//                                            reference scores; with "foreign", a tuning cache
//                                            made on another device is put in place first;
//                                            with "image", the sessions ask for image memory
// The model is one written by write_test_model with three classes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/make_engine.hpp"
#include "engine/tuning_cache.hpp"
#include "mnn/core/GeometryComputer.hpp"
#include "mnn/core/TuningCache.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn_ext/Conv3DGeometryRegistration.hpp"
#include "tests/mnn/opencl_test_util.hpp"

namespace {

const int64_t kPatch[3] = {4, 4, 2};
constexpr int kClasses = 3;
constexpr size_t kVoxels = 32;

void print_geometry() {
  const char* conv = std::getenv("ZORP_DISABLE_GEOM_CONV3D");
  const char* deconv = std::getenv("ZORP_DISABLE_GEOM_DECONV3D");
  const bool conv_registered =
      MNN::GeometryComputer::search(MNN::OpType_Convolution3D, MNN::Runtime::Compiler_Geometry) != nullptr;
  const bool deconv_registered =
      MNN::GeometryComputer::search(MNN::OpType_ConvTranspose3D, MNN::Runtime::Compiler_Geometry) != nullptr;
  std::printf("env=%s,%s geometry=%d,%d\n", conv ? conv : "(unset)", deconv ? deconv : "(unset)",
              conv_registered ? 1 : 0, deconv_registered ? 1 : 0);
}

// Scores one tile and checks them against the model's formula.
bool score_tile(zorp::Engine& engine, int round) {
  if (engine.num_classes() != kClasses) return false;
  std::vector<float> patch(kVoxels), scores(kClasses * kVoxels);
  for (size_t v = 0; v < kVoxels; ++v) patch[v] = static_cast<float>(v) * 0.25f - static_cast<float>(round);
  engine.run_tile(patch.data(), scores.data());
  for (int c = 0; c < kClasses; ++c) {
    for (size_t v = 0; v < kVoxels; ++v) {
      const float expected = static_cast<float>(c + 1) * patch[v] + static_cast<float>(c);
      if (std::abs(scores[static_cast<size_t>(c) * kVoxels + v] - expected) > 1e-5f) return false;
    }
  }
  return true;
}

std::vector<float> read_floats(const std::string& path) {
  std::vector<float> values;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    float v = 0.0f;
    while (std::fread(&v, sizeof(v), 1, f) == 1) values.push_back(v);
    std::fclose(f);
  }
  return values;
}

// Engines on the OpenCL CPU device: after each, how many programs the process has compiled.
int run_opencl(int argc, char** argv) {
  MNN::MNNDeviceContext selection;
  if (!zorp_test::findOpenCLCpuDevice(&selection)) {
    std::printf("no OpenCL CPU device\n");
    return 1;
  }
  const std::string model = argv[2];
  const std::vector<float> input = read_floats(argv[3]);
  const std::vector<float> reference = read_floats(argv[4]);
  const int64_t patch[3] = {std::atoll(argv[5]), std::atoll(argv[6]), std::atoll(argv[7])};
  const int engines = std::atoi(argv[8]);
  zorp::EngineOptions options;
  options.gpu_explicit = true;
  options.gpu_platform = selection.platformId;
  options.gpu = selection.deviceId;
  if (argc >= 10 && std::strcmp(argv[9], "image") == 0) options.mnn_buffer = false;
  if (argc >= 10 && std::strcmp(argv[9], "foreign") == 0) {
    // The file the engine will read, holding a payload of another device.
    const std::string path = zorp::tuning_cache_path(3, 1, model, selection.platformId, selection.deviceId);
    std::FILE* f = std::fopen(model.c_str(), "rb");
    std::vector<uint8_t> bytes;
    for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    if (f != nullptr) std::fclose(f);
    std::vector<uint8_t> payload = {'M', 'N', 'N', 'C', 'L', '0', '1', 0};
    const std::string identity = "another device|vendor|OpenCL 3.0|1.0|platform|OpenCL 3.0";
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(identity.size() >> (8 * i)));
    payload.insert(payload.end(), identity.begin(), identity.end());
    payload.insert(payload.end(), 8, 0);  // no binaries, no local sizes
    std::string why;
    if (!MNN::writeTuningCache(path, MNN::tuningCacheKey(bytes, 128), payload.data(), payload.size(), &why)) {
      std::printf("cannot write %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
  }
  for (int i = 0; i < engines; ++i) {
    auto engine = zorp::make_engine(model, patch, 1, "opencl", options, false);
    std::vector<float> scores(reference.size());
    if (input.size() != static_cast<size_t>(patch[0] * patch[1] * patch[2]) ||
        static_cast<int64_t>(scores.size()) != engine->num_classes() * patch[0] * patch[1] * patch[2]) {
      std::printf("fixture sizes do not match\n");
      return 1;
    }
    engine->run_tile(input.data(), scores.data());
    double worst = 0.0;
    for (size_t v = 0; v < scores.size(); ++v) {
      const double d = std::abs(static_cast<double>(scores[v]) - reference[v]);
      if (!(d <= worst)) worst = d;
    }
    std::fflush(stdout);
    std::printf("engine %d scores %s builds=%llu\n", i, worst <= 1e-3 ? "ok" : "wrong",
                static_cast<unsigned long long>(MNN::OpenCL::OpenCLRuntime::programBuildCount()));
  }
  return 0;
}

int run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "register") {
    MNN::registerConv3DGeometry();
    print_geometry();
    return 0;
  }
  if (mode == "engine" && argc >= 3) {
    auto engine = zorp::make_engine(argv[2], kPatch, 1, "cpu", zorp::EngineOptions(), false);
    print_geometry();
    std::printf("scores %s\n", score_tile(*engine, 0) ? "ok" : "wrong");
    if (argc >= 4 && std::strcmp(argv[3], "again") == 0) {
      engine.reset();
      setenv("ZORP_DISABLE_GEOM_CONV3D", "0", 1);
      setenv("ZORP_DISABLE_GEOM_DECONV3D", "0", 1);
      engine = zorp::make_engine(argv[2], kPatch, 1, "cpu", zorp::EngineOptions(), false);
      print_geometry();
    }
    return 0;
  }
  if (mode == "tiles" && argc >= 4) {
    auto engine = zorp::make_engine(argv[2], kPatch, 1, "cpu", zorp::EngineOptions(), false);
    const int tiles = std::atoi(argv[3]);
    const bool late = argc >= 5 && std::strcmp(argv[4], "late") == 0;
    bool ok = true;
    for (int i = 0; i < tiles; ++i) {
      ok = score_tile(*engine, i) && ok;
      if (late && i == 0) setenv("ZORPIZE_OP_PROFILE", "1", 1);
    }
    std::printf("scores %s\n", ok ? "ok" : "wrong");
    return 0;
  }
  if (mode == "opencl" && argc >= 9) return run_opencl(argc, argv);
  std::fprintf(stderr, "usage: engine_probe register | engine <model> [again] | tiles <model> <n> [late] | "
               "opencl <model> <input> <reference> <pz> <py> <px> <n> [foreign|image]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
}
