/*
 * Checks the path tuning_cache_path builds for a tuning cache. The path is a folder under a cache
 * root, and the file name combines backend type, precision and model size in whole MiB; GPU
 * backends add platform, device and visible-device tags. The fixture makes three sparse model
 * files around MiB boundaries and clears CUDA_VISIBLE_DEVICES. Each test sets the root variables
 * through ScopedEnv so they are restored.
 */
#include "engine/tuning_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/models/test_process.hpp"

using zorp::tuning_cache_path;
using zorp::testing::ScopedEnv;
using zorp::testing::TempDir;

namespace fs = std::filesystem;

namespace {

std::string make_file(const std::string& path, std::uintmax_t bytes) {
  // Creates the file empty, then resizes it so its size is exact without writing the bytes.
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, bytes);
  return path;
}

class TuningCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // One byte below a MiB gives 0m, exactly a MiB gives 1m, and 45 MiB plus 1000 bytes gives 45m,
    // so the size is rounded down.
    small_ = make_file(tmp_.path() + "/small.mnn", 1048575);
    mib_ = make_file(tmp_.path() + "/mib.mnn", 1048576);
    big_ = make_file(tmp_.path() + "/big.mnn", 45u * 1048576u + 1000u);
  }

  TempDir tmp_;
  std::string small_, mib_, big_;
  ScopedEnv visible_{"CUDA_VISIBLE_DEVICES", nullptr};
};

TEST_F(TuningCacheTest, FileNames) {
  const std::string root = tmp_.path() + "/cache";
  ScopedEnv dir("ZORPIZE_CACHE_DIR", root.c_str());
  // With HOME unset, only ZORPIZE_CACHE_DIR can supply the root.
  ScopedEnv home("HOME", nullptr);
  const std::string missing = tmp_.path() + "/missing.mnn";
  struct Case {
    int32_t type, precision;
    const std::string* model;
    int32_t platform, device;
    const char* name;
  } cases[] = {
      {3, 2, &big_, 0, 0, "opencl-fp16-45m-p0g0.cache"},
      {3, 1, &big_, 0, 1, "opencl-fp32-45m-p0g1.cache"},
      {3, 0, &big_, 0, 0, "opencl-fp32-45m-p0g0.cache"},  // normal precision is not half
      {3, 2, &small_, 0, 0, "opencl-fp16-0m-p0g0.cache"},
      {3, 2, &mib_, 0, 0, "opencl-fp16-1m-p0g0.cache"},
      {7, 1, &mib_, -1, 0, "vulkan-fp32-1m-p_1g0.cache"},
      {1, 2, &mib_, 2, 12, "metal-fp16-1m-p2g12.cache"},
      {0, 1, &big_, 3, 2, "cpu-fp32-45m.cache"},  // no GPU tag on the CPU, whatever the options
      {0, 2, &big_, 0, 0, "cpu-fp16-45m.cache"},
      {5, 1, &big_, 0, 0, "cpu-fp32-45m.cache"},  // any other type counts as CPU
      {0, 1, &missing, 0, 0, "cpu-fp32.cache"},
      {3, 1, &missing, 0, 0, "opencl-fp32-p0g0.cache"},
      {3, 1, &tmp_.path(), 0, 0, "opencl-fp32-p0g0.cache"},  // a folder has no file size
  };
  // Type 3 names opencl, 7 vulkan, 1 metal and any other cpu; only precision 2 is fp16. A negative
  // platform shows its minus as an underscore, and a missing file, a folder or an empty path drops
  // the size part.
  for (const auto& c : cases) {
    EXPECT_EQ(tuning_cache_path(c.type, c.precision, *c.model, c.platform, c.device),
              root + "/mnn-tune/" + c.name)
        << c.name;
  }
  EXPECT_EQ(tuning_cache_path(0, 1, "", 0, 0), root + "/mnn-tune/cpu-fp32.cache");
  // The mnn-tune folder is created as a side effect of building the path.
  EXPECT_TRUE(fs::is_directory(root + "/mnn-tune"));
}

TEST_F(TuningCacheTest, GpuTagFromVisibleDevices) {
  ScopedEnv dir("ZORPIZE_CACHE_DIR", tmp_.path().c_str());
  const std::string folder = tmp_.path() + "/mnn-tune/";
  {
    ScopedEnv visible("CUDA_VISIBLE_DEVICES", "0,1");
    EXPECT_EQ(tuning_cache_path(3, 1, big_, 0, 1), folder + "opencl-fp32-45m-p0g1v0_1.cache");
    EXPECT_EQ(tuning_cache_path(0, 1, big_, 0, 1), folder + "cpu-fp32-45m.cache");
  }
  {
    ScopedEnv visible("CUDA_VISIBLE_DEVICES", "");
    EXPECT_EQ(tuning_cache_path(3, 1, big_, 0, 1), folder + "opencl-fp32-45m-p0g1.cache");
  }
  {
    ScopedEnv visible("CUDA_VISIBLE_DEVICES", "GPU-1f/ä");
    // Characters other than letters and digits become underscores byte by byte: the dash, the
    // slash and the two UTF-8 bytes of the last character give GPU_1f___.
    EXPECT_EQ(tuning_cache_path(3, 1, big_, 0, 0), folder + "opencl-fp32-45m-p0g0vGPU_1f___.cache");
  }
  {
    // Forty characters: the tag part, dash included, is cut to 28 characters.
    const std::string forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
    ScopedEnv visible("CUDA_VISIBLE_DEVICES", forty.c_str());
    // The six characters of -p0g0v leave room for 22 of the forty.
    const std::string tag = "-p0g0v" + forty.substr(0, 22);
    ASSERT_EQ(tag.size(), 28u);
    EXPECT_EQ(tuning_cache_path(3, 1, big_, 0, 0), folder + "opencl-fp32-45m" + tag + ".cache");
  }
}

TEST_F(TuningCacheTest, CacheRoot) {
  const std::string home = tmp_.path() + "/home";
  {
    // An empty ZORPIZE_CACHE_DIR counts as unset: HOME/.cache/zorpize is used.
    ScopedEnv dir("ZORPIZE_CACHE_DIR", "");
    ScopedEnv home_env("HOME", home.c_str());
    EXPECT_EQ(tuning_cache_path(0, 1, big_, 0, 0), home + "/.cache/zorpize/mnn-tune/cpu-fp32-45m.cache");
  }
  {
    // ZORPIZE_CACHE_DIR is taken as it is, without ".cache" or "zorpize".
    const std::string dir_path = tmp_.path() + "/nested/deeper";
    ScopedEnv dir("ZORPIZE_CACHE_DIR", dir_path.c_str());
    ScopedEnv home_env("HOME", home.c_str());
    EXPECT_EQ(tuning_cache_path(0, 1, big_, 0, 0), dir_path + "/mnn-tune/cpu-fp32-45m.cache");
  }
  {
    // No root: no path and no folder, not even a relative one.
    ScopedEnv dir("ZORPIZE_CACHE_DIR", "");
    ScopedEnv home_env("HOME", "");
    const fs::path old_cwd = fs::current_path();
    // Working from the temporary folder makes any relative mnn-tune folder show up where the next
    // checks look for it.
    fs::current_path(tmp_.path());
    EXPECT_EQ(tuning_cache_path(3, 1, big_, 0, 0), "");
    EXPECT_FALSE(fs::exists(tmp_.path() + "/mnn-tune"));
    ScopedEnv home_unset("HOME", nullptr);
    ScopedEnv dir_unset("ZORPIZE_CACHE_DIR", nullptr);
    EXPECT_EQ(tuning_cache_path(3, 1, big_, 0, 0), "");
    EXPECT_FALSE(fs::exists(tmp_.path() + "/mnn-tune"));
    fs::current_path(old_cwd);
  }
  {
    // A folder that cannot be created: the root is a file.
    ScopedEnv dir("ZORPIZE_CACHE_DIR", big_.c_str());
    // The root is a regular file, so no folder can be made under it and the path is empty.
    EXPECT_EQ(tuning_cache_path(0, 1, big_, 0, 0), "");
    fs::create_directories(tmp_.path() + "/root");
    // Here the root exists but mnn-tune under it is a file, which also gives no path.
    make_file(tmp_.path() + "/root/mnn-tune", 10);
    ScopedEnv dir2("ZORPIZE_CACHE_DIR", (tmp_.path() + "/root").c_str());
    EXPECT_EQ(tuning_cache_path(0, 1, big_, 0, 0), "");
  }
}

}  // namespace
