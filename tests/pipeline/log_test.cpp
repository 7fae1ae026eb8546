/*
 * Tests the console log format: each tag is padded to an eleven-character message column, progress
 * lines draw a twenty-mark bar, the verbose switch silences only info and progress lines, long
 * messages are cut, and percent signs in arguments survive. The fixture turns verbose on and
 * drains the capture before each test, then turns verbose off afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "pipeline/log.hpp"
#include "tests/support/console_capture.hpp"

using zorp::testing::take_console;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zorp::set_verbose(true);
    // Empties the capture so that each test's first take_console returns only that test's own
    // output.
    take_console();
  }
  void TearDown() override { zorp::set_verbose(false); }
};

TEST_F(LogTest, TagIsPaddedToTheMessageColumn) {
  struct Case {
    const char* tag;
    const char* expected;
  } cases[] = {
      {"zorpize", "[zorpize]  hello\n"},
      {"mnn", "[mnn]      hello\n"},
      {"weights1", "[weights1] hello\n"},   // eight characters: one blank
      {"upsampled", "[upsampled] hello\n"}, // nine characters: one blank too
  };
  for (const auto& c : cases) {
    zorp::log_info(c.tag, "%s", "hello");
    EXPECT_EQ(take_console(), c.expected) << c.tag;
  }
  zorp::log_hint("lowmem preset applied (%s)", "x");
  EXPECT_EQ(take_console(), "[hint]     lowmem preset applied (x)\n");
  zorp::log_warn("w");
  EXPECT_EQ(take_console(), "[warn]     w\n");
}

TEST_F(LogTest, ProgressBar) {
  zorp::log_progress("tile", 1, 3);
  // The marks are 20*done/total rounded down, so 6.67 gives six, while the percent is rounded to
  // nearest: 33.3 gives 33 and 166.7 gives 167.
  EXPECT_EQ(take_console(), "[tile]     [######--------------] 1/3 (33%)\n");
  zorp::log_progress("tile", 5, 3);
  EXPECT_EQ(take_console(), "[tile]     [####################] 5/3 (167%)\n");
  zorp::log_progress("tile", -1, 3);
  EXPECT_EQ(take_console(), "[tile]     [--------------------] -1/3 (-33%)\n");
  // A total of zero or below prints no line at all.
  zorp::log_progress("tile", 1, 0);
  zorp::log_progress("tile", 1, -2);
  EXPECT_EQ(take_console(), "");
  // A count so large that done*20 would overflow 64 bits still gives a full bar.
  zorp::log_progress("t", INT64_MAX, INT64_MAX);
  EXPECT_NE(take_console().find("[####################]"), std::string::npos);
}

TEST_F(LogTest, VerboseSwitchSilencesInfoAndProgressOnly) {
  zorp::set_verbose(false);
  zorp::log_info("infer", "x");
  zorp::log_progress("tile", 1, 2);
  EXPECT_EQ(take_console(), "");
  // Hints and warnings still print with verbose off.
  zorp::log_hint("h");
  zorp::log_warn("w");
  EXPECT_EQ(take_console(), "[hint]     h\n[warn]     w\n");
}

TEST_F(LogTest, LongMessagesAreCutAndPercentSignsKept) {
  const std::string big(5000, 'a');
  zorp::log_info("x", "%s", big.c_str());
  const std::string out = take_console();
  // The message is cut to 4095 characters, and the newline is still added.
  EXPECT_EQ(out, "[x]        " + std::string(4095, 'a') + "\n");
  // The substituted text is not formatted again, so its percent signs and %d come out literally.
  zorp::log_info("x", "%s", "100% done %d");
  EXPECT_EQ(take_console(), "[x]        100% done %d\n");
}

}  // namespace
