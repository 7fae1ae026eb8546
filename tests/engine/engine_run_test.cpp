#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/make_engine.hpp"
#include "mnn/core/CPUBackend.hpp"
#include "pipeline/log.hpp"
#include "tests/engine/test_models.hpp"
#include "tests/mnn/mnn_test_util.hpp"
#include "tests/models/test_process.hpp"
#include "tests/support/console_capture.hpp"

using zorp::EngineOptions;
using zorp::make_engine;
using zorp::testing::ModelHead;
using zorp::testing::ScopedEnv;
using zorp::testing::take_console;
using zorp::testing::TempDir;
using zorp::testing::write_test_model;

namespace fs = std::filesystem;

namespace {

const std::string kTinyModel = zorp_test::fixture("tiny_unet/tiny_unet_fp32.mnn");

// Every engine test runs without a cache root unless it sets one, so nothing is written to the
// user's home, and without the timing switches or the user's tuning, precision and GPU settings.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    zorp::set_verbose(true);
    take_console();
  }
  void TearDown() override { zorp::set_verbose(false); }

  static std::string model(const char* name, int classes, ModelHead head) {
    const std::string path = write_test_model(name, classes, head);
    EXPECT_NE(path, "") << name;
    return path;
  }

  // The text of the exception that constructing an engine throws ("" when none is thrown).
  static std::string construction_error(const std::string& path, std::vector<int64_t> patch) {
    try {
      make_engine(path, patch.data(), 1, "cpu", EngineOptions(), false);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  TempDir tmp_;
  ScopedEnv cache_dir_{"ZORPIZE_CACHE_DIR", nullptr};
  ScopedEnv home_{"HOME", nullptr};
  ScopedEnv phase_{"ZORPIZE_PHASE", nullptr};
  ScopedEnv profile_{"ZORPIZE_OP_PROFILE", nullptr};
  ScopedEnv tune_{"ZORPIZE_TUNE", nullptr};
  ScopedEnv precision_{"ZORPIZE_PRECISION", nullptr};
  ScopedEnv visible_{"CUDA_VISIBLE_DEVICES", nullptr};
};

TEST_F(EngineTest, ScoresOfTheFixturesMatchTheReferences) {
  // Fixture files: <prefix>_fp32.mnn, <prefix>_in<n>_<Z>x<Y>x<X>.f32, <prefix>_out<n>_{mnn,torch}.f32.
  struct Case {
    const char* prefix;
    const char* n;
    int64_t patch[3];
    const char* device;
    int rounds;
  } cases[] = {
      {"tiny_unet/tiny_unet", "0", {24, 32, 20}, "cpu", 2},
      // An OpenCL request without an OpenCL runtime runs on the CPU.
      {"tiny_unet/tiny_unet", "1", {36, 28, 28}, "auto", 1},
#ifndef __SANITIZE_ADDRESS__  // tens of seconds in an unoptimised sanitizer build
      {"unet32/unet32", "", {48, 48, 32}, "cpu", 1},
#endif
  };
  for (const auto& c : cases) {
    const std::string prefix = zorp_test::fixture(c.prefix);
    const std::string extents =
        std::to_string(c.patch[0]) + "x" + std::to_string(c.patch[1]) + "x" + std::to_string(c.patch[2]);
    SCOPED_TRACE(prefix + " " + extents);
    const std::vector<float> input = zorp_test::readFloats(prefix + "_in" + c.n + "_" + extents + ".f32");
    const std::vector<float> mnn = zorp_test::readFloats(prefix + "_out" + c.n + "_mnn.f32");
    const std::vector<float> torch = zorp_test::readFloats(prefix + "_out" + c.n + "_torch.f32");
    const size_t voxels = static_cast<size_t>(c.patch[0] * c.patch[1] * c.patch[2]);
    ASSERT_EQ(input.size(), voxels);
    ASSERT_EQ(mnn.size(), 18 * voxels);

    auto engine = make_engine(prefix + "_fp32.mnn", c.patch, 4, c.device, EngineOptions(), false);
    ASSERT_EQ(engine->num_classes(), 18);
    EXPECT_FALSE(engine->can_accumulate());

    // The buffer starts as NaN (every score must be written) and ends in guard values (none
    // may be written past the scores).
    const float guard = -12345.0f;
    std::vector<float> buffer(18 * voxels + 64, std::numeric_limits<float>::quiet_NaN());
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(18 * voxels), buffer.end(), guard);
    for (int round = 0; round < c.rounds; ++round) {  // the session is reused from tile to tile
      engine->run_tile(input.data(), buffer.data());
      const std::vector<float> scores(buffer.begin(),
                                      buffer.begin() + static_cast<std::ptrdiff_t>(18 * voxels));
      EXPECT_LE(zorp_test::maxAbsDiff(scores, mnn), 1e-3);
      EXPECT_LE(zorp_test::maxAbsDiff(scores, torch), 1e-3);
      for (size_t i = 18 * voxels; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], guard);
    }

    // On the CPU the engine also lends its scores where the network wrote them: the same
    // values, bit for bit, in the layout the view names.
    const zorp::Engine::ScoreView view = engine->run_tile_in_place(input.data());
    if (std::string(c.device) == "cpu") {
      ASSERT_NE(view.data, nullptr);
    }
    if (view.data == nullptr) continue;
    size_t differing = 0;
    for (size_t k = 0; k < 18; ++k) {
      for (size_t v = 0; v < voxels; ++v) {
        const float lent = view.channels_last ? view.data[v * 18 + k] : view.data[k * voxels + v];
        if (std::memcmp(&lent, &buffer[k * voxels + v], sizeof(float)) != 0) ++differing;
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

TEST_F(EngineTest, ScoresAreClassMajor) {
  const std::string path = model("three.mnn", 3, ModelHead::kNone);
  const int64_t patch[3] = {4, 6, 2};
  auto engine = make_engine(path, patch, 1, "cpu", EngineOptions(), false);
  ASSERT_EQ(engine->num_classes(), 3);
  std::vector<float> input(48);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) * 0.5f - 3.0f;
  std::vector<float> scores(3 * 48, -1.0f);
  engine->run_tile(input.data(), scores.data());
  for (int c = 0; c < 3; ++c) {
    for (size_t v = 0; v < input.size(); ++v) {
      ASSERT_EQ(scores[static_cast<size_t>(c) * 48 + v],
                static_cast<float>(c + 1) * input[v] + static_cast<float>(c))
          << "class " << c << " voxel " << v;
    }
  }
}

TEST_F(EngineTest, OutputsThatDoNotFitThePatchAreRefused) {
  // Each of these outputs would take more (or other) values than the C x pz x py x px scores
  // that the caller's buffer holds.
  struct Case {
    const char* name;
    int classes;
    ModelHead head;
    std::vector<int64_t> patch;
    const char* rank_batch;  // the extents of the rank/batch message, or nullptr
    const char* extents;     // else the got/expected part of the extents message
  } cases[] = {
      {"flat.mnn", 18, ModelHead::kFlatten, {4, 6, 8}, "1,18,4,48", nullptr},
      {"batch.mnn", 18, ModelHead::kBatchTwo, {4, 6, 8}, "2,9,4,6,8", nullptr},
      {"scalar.mnn", 1, ModelHead::kScalar, {1, 1, 1}, "", nullptr},
      {"shrink.mnn", 18, ModelHead::kShrink, {6, 6, 8}, nullptr,
       " do not match the 6x6x8 patch (got [1,18,4,4,6]; expected [1, C, 6, 6, 8])"},
  };
  for (const auto& c : cases) {
    const std::string path = model(c.name, c.classes, c.head);
    const std::string expected =
        c.rank_batch != nullptr
            ? "MNN: unexpected output rank/batch for " + path + " (got [" + c.rank_batch +
                  "]; expected [1, C, Z, Y, X])"
            : "MNN: output extents of " + path + c.extents;
    EXPECT_EQ(construction_error(path, c.patch), expected) << c.name;
  }
}

TEST_F(EngineTest, ConstructionFailures) {
  // A model that does not load: the reason is in the message itself, not only on the
  // standard error stream (which the MATLAB desktop does not show).
  const std::string missing = tmp_.path() + "/missing.mnn";
  const std::string garbage = tmp_.path() + "/garbage.mnn";
  zorp::testing::write_text(garbage, std::string(4096, 'x'));
  const std::string truncated = tmp_.path() + "/truncated.mnn";
  {
    const std::string whole = zorp::testing::read_text(kTinyModel);
    zorp::testing::write_text(truncated, whole.substr(0, whole.size() / 2));
  }
  // A named pipe would block a reader until a writer comes; a huge (sparse) file would be read
  // whole before being refused. Both are refused from what the file system says.
  const std::string fifo = tmp_.path() + "/pipe.mnn";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = tmp_.path() + "/huge.mnn";
  {
    std::FILE* f = std::fopen(huge.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), (int64_t{5} << 29)), 0);  // 2.5 GiB, no blocks written
    std::fclose(f);
  }
  const struct {
    std::string path, reason;
  } unloadable[] = {
      {missing, "the file cannot be opened (No such file or directory)"},
      {garbage, "the file is not a valid model (flatbuffers verification failed)"},
      {truncated, "the file is not a valid model (flatbuffers verification failed)"},
      {fifo, "it is not a regular file"},
      {tmp_.path(), "it is not a regular file"},
      {huge, "the file is larger than 2 GB (2684354560 bytes)"},
  };
  for (const auto& c : unloadable) {
    EXPECT_EQ(construction_error(c.path, {8, 8, 4}), "MNN: failed to load model: " + c.path + " (" + c.reason + ")");
  }

  EXPECT_EQ(construction_error(kTinyModel, {0, 8, 4}), "MNN: invalid patch extents 0x8x4 for " + kTinyModel);
  EXPECT_EQ(construction_error(kTinyModel, {8, int64_t{1} << 31, 4}),
            "MNN: invalid patch extents 8x2147483648x4 for " + kTinyModel);

  // The fixture needs extents divisible by 4 along Z: the resize fails at a Concat, and the
  // message says that the extents must suit the network's down-sampling. It suggests no other
  // size, least of all a larger one.
  const std::string resize = construction_error(kTinyModel, {22, 32, 20});
  EXPECT_EQ(resize.rfind("MNN: failed to prepare the session for a 22x32x20 patch (RESIZE_STATUS=", 0), 0u)
      << resize;
  EXPECT_NE(resize.find("Concat"), std::string::npos) << resize;
  EXPECT_NE(resize.find("must suit the network's down-sampling"), std::string::npos) << resize;
  EXPECT_EQ(resize.find("memory"), std::string::npos) << resize;
  EXPECT_EQ(resize.find("opts.patch=["), std::string::npos) << resize;
  EXPECT_EQ(resize.find("-P "), std::string::npos) << resize;
}

// A session whose plan does not fit: the message names the memory and suggests only patches
// smaller than the one that failed.
TEST_F(EngineTest, ResizeOutOfMemorySuggestsOnlySmallerPatches) {
  MNN::CPUBackend::setMemoryLimit(size_t(1) << 20);
  const std::string at_192 = construction_error(kTinyModel, {192, 192, 160});
  const std::string at_200 = construction_error(kTinyModel, {200, 128, 128});
  const std::string at_128 = construction_error(kTinyModel, {128, 128, 96});
  MNN::CPUBackend::setMemoryLimit(0);
  for (const std::string* text : {&at_192, &at_200, &at_128}) {
    EXPECT_NE(text->find("needs more memory"), std::string::npos) << *text;
  }
  EXPECT_NE(at_192.find("). Retry with a smaller patch, e.g. opts.patch=[192 192 128] or opts.patch=[128 128 96], "
                        "or with opts.lowmem=true where opts.patch is not given."),
            std::string::npos)
      << at_192;
  EXPECT_NE(at_200.find("). Retry with a smaller patch, e.g. opts.patch=[128 128 96], or with opts.lowmem=true where "
                          "opts.patch is not given."),
            std::string::npos)
      << at_200;
  EXPECT_NE(at_128.find("). Retry with a smaller patch (opts.patch), or with opts.lowmem=true where opts.patch is not "
                        "given."),
            std::string::npos)
      << at_128;

  // Extents that suit the network, but give tensors of more elements than an extent can count:
  // a matter of size as well.
  const std::string huge = construction_error(kTinyModel, {2048, 2048, 1024});
  EXPECT_NE(huge.find("is too large). Retry with a smaller patch, e.g. opts.patch=[192 192 128]"), std::string::npos)
      << huge;
}

TEST_F(EngineTest, ConsoleLines) {
  const std::string path = model("five.mnn", 5, ModelHead::kNone);
  const std::string cache = tmp_.path() + "/cache";
  const int64_t patch[3] = {4, 4, 2};
  {
    ScopedEnv dir("ZORPIZE_CACHE_DIR", cache.c_str());
    make_engine(path, patch, 3, "cpu", EngineOptions(), true);
    EXPECT_EQ(take_console(), "[mnn]      tuning cache: " + cache +
                                  "/mnn-tune/cpu-fp32-0m.cache\n[mnn]      " + path +
                                  " device=cpu numThread=3 num_classes=5\n");
    // The device part appears only when a GPU device is chosen.
    EngineOptions options;
    options.gpu = 1;
    make_engine(path, patch, 3, "opencl", options, true);
    EXPECT_EQ(take_console(), "[mnn]      tuning cache: " + cache +
                                  "/mnn-tune/opencl-fp32-0m-p0g1.cache\n[mnn]      " + path +
                                  " device=opencl[platform=0,device=1] gpu_mode=80 num_classes=5\n");
    make_engine(path, patch, 3, "opencl", EngineOptions(), true);
    EXPECT_NE(take_console().find(path + " device=opencl gpu_mode=80 num_classes=5\n"), std::string::npos);
    options.gpu = 9;
    make_engine(path, patch, 0, "cpu", options, true);
    EXPECT_NE(take_console().find(path + " device=cpu numThread=1 num_classes=5\n"), std::string::npos);
    // Not verbose: nothing.
    make_engine(path, patch, 3, "cpu", EngineOptions(), false);
    EXPECT_EQ(take_console(), "");
  }
  // No cache root: no tuning-cache line and no folder.
  make_engine(path, patch, 3, "cpu", EngineOptions(), true);
  EXPECT_EQ(take_console(), "[mnn]      " + path + " device=cpu numThread=3 num_classes=5\n");
}

TEST_F(EngineTest, VerboseLineShowsAChosenGpuDevice) {
  // The device part appears for any GPU type once a platform or device is chosen, explicitly
  // or by a number above 0, also for Vulkan, which gets no device record.
  const std::string path = model("five.mnn", 5, ModelHead::kNone);
  const int64_t patch[3] = {4, 4, 2};
  ScopedEnv vulkan_device("MNN_VULKAN_DEVICE", nullptr);
  struct Case {
    const char* device;
    int32_t platform, gpu;
    bool explicit_selection, buffer;
    const char* line;
  } cases[] = {
      {"opencl", 0, 0, true, true, " device=opencl[platform=0,device=0] gpu_mode=80 num_classes=5\n"},
      {"opencl", 2, 0, false, false, " device=opencl[platform=2,device=0] gpu_mode=16 num_classes=5\n"},
      {"opencl", -1, 0, false, true, " device=opencl gpu_mode=80 num_classes=5\n"},
      {"vulkan", 0, 2, false, true, " device=vulkan[platform=0,device=2] gpu_mode=1 num_classes=5\n"},
      {"vulkan", 3, 0, false, true, " device=vulkan[platform=3,device=0] gpu_mode=1 num_classes=5\n"},
      {"cpu", 1, 1, true, true, " device=cpu numThread=3 num_classes=5\n"},
  };
  for (const auto& c : cases) {
    EngineOptions options;
    options.gpu_platform = c.platform;
    options.gpu = c.gpu;
    options.gpu_explicit = c.explicit_selection;
    options.mnn_buffer = c.buffer;
    make_engine(path, patch, 3, c.device, options, true);
    EXPECT_EQ(take_console(), "[mnn]      " + path + c.line) << c.line;
  }
}

TEST_F(EngineTest, ConstructionTimingLines) {
  const std::string path = model("two.mnn", 2, ModelHead::kNone);
  const std::regex lines(
      "\\[mnn-ctor\\] createFromFile \\(parse " +
      std::regex_replace(path, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
      "\\): [0-9]+\\.[0-9] ms\n"
      "\\[mnn-ctor\\] createSession: [0-9]+\\.[0-9] ms\n"
      "\\[mnn-ctor\\] resizeSession \\(buffer alloc \\+ kernel build\\): [0-9]+\\.[0-9] ms\n");
  struct Case {
    const char* phase;
    const char* profile;
    bool timed;
  } cases[] = {
      {"0", nullptr, true},  // presence counts, not the value
      {nullptr, "0", true},
      {"", nullptr, true},
      {nullptr, nullptr, false},
  };
  const int64_t patch[3] = {4, 4, 2};
  for (const auto& c : cases) {
    ScopedEnv phase("ZORPIZE_PHASE", c.phase);
    ScopedEnv profile("ZORPIZE_OP_PROFILE", c.profile);
    ::testing::internal::CaptureStderr();
    make_engine(path, patch, 1, "cpu", EngineOptions(), false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::regex_search(err, lines), c.timed) << err;
    EXPECT_EQ(err.find("[mnn-ctor]") != std::string::npos, c.timed) << err;
  }
  // A failed step prints no line of its own, only those of the steps before it.
  ScopedEnv phase("ZORPIZE_PHASE", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_NE(construction_error(kTinyModel, {22, 32, 20}), "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mnn-ctor] createFromFile"), std::string::npos) << err;
  EXPECT_NE(err.find("[mnn-ctor] createSession"), std::string::npos) << err;
  EXPECT_EQ(err.find("[mnn-ctor] resizeSession"), std::string::npos) << err;
}

}  // namespace
