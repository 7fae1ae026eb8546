/*
 * Tests how device text, environment variables and options settle into session settings: backend
 * type, a mode value, precision and an optional GPU device context. It also covers the side
 * effects on MNN_VULKAN_DEVICE and the geometry switch variables. ScopedEnv returns each variable
 * to its earlier state when its scope ends, and take_console drains console output so each check
 * sees only its own warning.
 */
#include "engine/session_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pipeline/log.hpp"
#include "tests/models/test_process.hpp"
#include "tests/support/console_capture.hpp"

using zorp::SessionSettings;
using zorp::settle_session;
using zorp::testing::ScopedEnv;
using zorp::testing::take_console;

namespace {

// Gives the fallback only when the variable is unset; an empty value comes back as an empty
// string, so tests can tell unset from empty.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Matching is exact and lowercase: capitals or a trailing space make the text unknown, which falls
// back to cpu (0). "auto" and the empty string pick the same type as "opencl" (3). Warnings appear
// only when verbose is true.
TEST(DeviceText, ExactMatchWithCpuFallback) {
  struct Case {
    const char* text;
    bool verbose;
    int32_t type;
    const char* console;
  } cases[] = {
      {"cpu", true, 0, ""},
      {"opencl", true, 3, ""},
      {"vulkan", true, 7, ""},
      {"auto", true, 3, ""},
      {"", true, 3, ""},
      {"metal", true, 0, "[warn]     [mnn] device=metal requested on non-Apple host; falling back to cpu\n"},
      {"metal", false, 0, ""},
      {"CPU", true, 0, "[warn]     [mnn] unknown device='CPU'; falling back to cpu\n"},
      {"OpenCL", true, 0, "[warn]     [mnn] unknown device='OpenCL'; falling back to cpu\n"},
      {"OpenCL", false, 0, ""},
      {"opencl ", true, 0, "[warn]     [mnn] unknown device='opencl '; falling back to cpu\n"},
  };
  // Drains output left by earlier tests so the first case compares only its own warning.
  take_console();
  for (const auto& c : cases) {
    EXPECT_EQ(zorp::parse_device(c.text, c.verbose), c.type) << "'" << c.text << "'";
    EXPECT_EQ(take_console(), c.console) << "'" << c.text << "'";
  }
}

TEST(SessionSettings, ModeFromTuneBufferAndThreads) {
  struct Case {
    const char* device;
    const char* tune;  // nullptr: unset
    bool buffer;
    int32_t threads;
    int32_t type;
    int32_t mode;
  } cases[] = {
      {"opencl", nullptr, true, 4, 3, 80},
      {"opencl", nullptr, false, 4, 3, 16},
      {"opencl", "none", true, 4, 3, 65},
      {"opencl", "NONE", true, 4, 3, 80},
      {"opencl", "NONE", false, 4, 3, 16},
      {"opencl", "normal", false, 4, 3, 8},
      {"opencl", "wide", true, 4, 3, 68},
      {"opencl", "heavy", false, 4, 3, 2},
      {"opencl", "fast", true, 4, 3, 80},
      {"opencl", "", false, 4, 3, 16},
      {"auto", "normal", true, 4, 3, 72},
      {"vulkan", nullptr, true, 4, 7, 1},
      {"vulkan", "fast", true, 4, 7, 1},
      {"vulkan", "normal", false, 4, 7, 1},
      {"vulkan", "none", false, 4, 7, 1},
      {"vulkan", "wide", true, 4, 7, 4},
      {"vulkan", "heavy", true, 4, 7, 2},
      // CPU: the thread count, at least one; the tuning variable plays no part.
      {"cpu", "heavy", true, 6, 0, 6},
      {"cpu", nullptr, true, 1, 0, 1},
      {"cpu", nullptr, true, 0, 0, 1},
      {"cpu", nullptr, true, -3, 0, 1},
      {"metal", nullptr, true, 0, 0, 1},
  };
  // ZORPIZE_TUNE matches only exact lowercase values, so "NONE", "fast" and the empty string give
  // the same mode as unset. On vulkan only "wide" and "heavy" change the mode, and the buffer flag
  // has no effect there.
  for (const auto& c : cases) {
    ScopedEnv tune("ZORPIZE_TUNE", c.tune);
    // After the device come thread count, platform, device index, explicit selection, half
    // precision and the buffer flag; the rest stay at 0 or false.
    const SessionSettings s = settle_session(c.device, c.threads, 0, 0, false, false, c.buffer, false);
    EXPECT_EQ(s.forward_type, c.type) << c.device << " tune=" << (c.tune ? c.tune : "(unset)");
    EXPECT_EQ(s.mode, c.mode) << c.device << " tune=" << (c.tune ? c.tune : "(unset)")
                              << " buffer=" << c.buffer << " threads=" << c.threads;
  }
}

TEST(SessionSettings, PrecisionFromHalfOptionAndVariable) {
  struct Case {
    bool fp16;
    const char* precision;  // nullptr: unset
    int32_t expected;
  } cases[] = {
      {false, nullptr, 1}, {true, nullptr, 2},  {true, "normal", 0}, {false, "normal", 0},
      {false, "low", 2},   {true, "high", 1},   {true, "LOW", 2},    {false, "LOW", 1},
      {false, "", 1},      {true, "Normal", 2}, {false, "fp16", 1},
  };
  // ZORPIZE_PRECISION overrides the half option only for exact "normal" (0), "low" (2) and "high"
  // (1). Any other text, such as "LOW" or "fp16", leaves fp16 to choose 2 or 1.
  for (const auto& c : cases) {
    ScopedEnv precision("ZORPIZE_PRECISION", c.precision);
    EXPECT_EQ(settle_session("opencl", 1, 0, 0, false, c.fp16, true, false).precision, c.expected)
        << "fp16=" << c.fp16 << " ZORPIZE_PRECISION=" << (c.precision ? c.precision : "(unset)");
    // The precision does not depend on the device.
    EXPECT_EQ(settle_session("cpu", 1, 0, 0, false, c.fp16, true, false).precision, c.expected);
  }
}

// A context is made only for opencl or auto, and only for a positive platform, a nonzero device
// index or an explicit selection. Platform -1 with device 0 gets none.
TEST(SessionSettings, DeviceContextOnlyWhenAGpuDeviceIsChosen) {
  struct Case {
    const char* device;
    int32_t platform;
    int32_t index;
    bool explicit_selection;
    bool has_context;
  } cases[] = {
      {"opencl", 0, 0, false, false}, {"opencl", 0, 1, false, true},   {"opencl", 1, 0, false, true},
      {"opencl", 0, 0, true, true},   {"opencl", -1, 0, false, false}, {"auto", 2, 3, false, true},
      {"cpu", 2, 3, true, false},     {"metal", 1, 1, true, false},    {"vulkan", 1, 1, true, false},
  };
  // Cleared for the whole test because an explicit vulkan case writes this variable; the guard
  // restores its earlier value afterwards.
  ScopedEnv vulkan("MNN_VULKAN_DEVICE", nullptr);
  for (const auto& c : cases) {
    const SessionSettings s =
        settle_session(c.device, 1, c.platform, c.index, c.explicit_selection, false, true, false);
    EXPECT_EQ(s.has_device_context, c.has_context)
        << c.device << " platform=" << c.platform << " device=" << c.index
        << " explicit=" << c.explicit_selection;
    if (s.has_device_context) {
      EXPECT_EQ(s.device_context.device, c.index);
      EXPECT_EQ(s.device_context.platform, c.platform);
      // The context carries the chosen indices but no platform count and no context handle.
      EXPECT_EQ(s.device_context.platform_count, 0);
      EXPECT_EQ(s.device_context.context, nullptr);
    }
  }
}

TEST(SessionSettings, VulkanDeviceVariable) {
  ScopedEnv vulkan("MNN_VULKAN_DEVICE", "5");
  // Device 0 without an explicit choice leaves the variable alone; other devices never touch it.
  settle_session("vulkan", 1, 3, 0, false, false, true, false);
  EXPECT_EQ(env_or("MNN_VULKAN_DEVICE", "(unset)"), "5");
  settle_session("opencl", 1, 0, 2, true, false, true, false);
  settle_session("cpu", 1, 0, 2, true, false, true, false);
  EXPECT_EQ(env_or("MNN_VULKAN_DEVICE", "(unset)"), "5");
  // A chosen device overwrites it.
  settle_session("vulkan", 1, 0, 2, false, false, true, false);
  EXPECT_EQ(env_or("MNN_VULKAN_DEVICE", "(unset)"), "2");
  settle_session("vulkan", 1, 0, 0, true, false, true, false);
  // An explicit selection writes even device 0, unlike the implicit device 0 above.
  EXPECT_EQ(env_or("MNN_VULKAN_DEVICE", "(unset)"), "0");
}

// Each geometry switch variable gets "1" only when it is unset; a value of "0", or even the empty
// string, is kept.
TEST(GeometrySwitchDefaults, SetOnlyWhereUnset) {
  {
    ScopedEnv conv("ZORP_DISABLE_GEOM_CONV3D", "0");
    ScopedEnv deconv("ZORP_DISABLE_GEOM_DECONV3D", nullptr);
    zorp::set_geometry_switch_defaults();
    EXPECT_EQ(env_or("ZORP_DISABLE_GEOM_CONV3D", "(unset)"), "0");
    EXPECT_EQ(env_or("ZORP_DISABLE_GEOM_DECONV3D", "(unset)"), "1");
  }
  {
    ScopedEnv conv("ZORP_DISABLE_GEOM_CONV3D", nullptr);
    ScopedEnv deconv("ZORP_DISABLE_GEOM_DECONV3D", "");
    zorp::set_geometry_switch_defaults();
    EXPECT_EQ(env_or("ZORP_DISABLE_GEOM_CONV3D", "(unset)"), "1");
    EXPECT_EQ(env_or("ZORP_DISABLE_GEOM_DECONV3D", "(unset)"), "");
  }
}

}  // namespace
