// A small program that the process tests run with chosen environments: the switches it shows
// are read once per process, and the profiling reports are printed at exit.
//
//   engine_probe register                    call the geometry registration directly
//   engine_probe engine <model> [again]      construct an engine (twice with "again", the
//                                            geometry switches set to 0 in between)
//   engine_probe tiles <model> <n> [late]    score n tiles (with "late", ZORPIZE_OP_PROFILE is
//                                            set to 1 after the first)
// The model is one written by write_test_model with three classes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/make_engine.hpp"
#include "mnn/core/GeometryComputer.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn_ext/Conv3DGeometryRegistration.hpp"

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
  std::fprintf(stderr, "usage: engine_probe register | engine <model> [again] | tiles <model> <n> [late]\n");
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
