// What holds once per process: the geometry registration (its switches read at the first
// session) and the per-tile profiling (its switch read at the first tile, its reports printed
// at exit). Each case runs engine_probe in a fresh process with its own environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/test_models.hpp"
#include "tests/models/test_process.hpp"

extern char** environ;

using zorp::testing::read_text;
using zorp::testing::TempDir;

namespace {

struct ProbeResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<const char*, const char*>>;  // nullptr value: unset

// Variables the probe must not inherit from the test's own environment.
const char* const kScrubbed[] = {"ZORPIZE_PHASE",
                                 "ZORPIZE_OP_PROFILE",
                                 "ZORP_DISABLE_GEOM_CONV3D",
                                 "ZORP_DISABLE_GEOM_DECONV3D",
                                 "ZORPIZE_CACHE_DIR",
                                 "HOME"};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    model_ = zorp::testing::write_test_model("three.mnn", 3, zorp::testing::ModelHead::kNone);
    ASSERT_NE(model_, "");
  }

  ProbeResult run_probe(std::vector<std::string> args, const EnvList& env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool keep = true;
      for (const char* s : kScrubbed) keep = keep && name != s;
      if (keep) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value != nullptr) env_text.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), ENGINE_PROBE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out_path = tmp_.path() + "/out.txt", err_path = tmp_.path() + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ProbeResult result;
    const int rc = posix_spawn(&pid, ENGINE_PROBE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << ENGINE_PROBE << ": " << std::strerror(rc);
      return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_text(out_path);
    result.err = read_text(err_path);
    return result;
  }

  TempDir tmp_;
  std::string model_;
};

TEST_F(ProcessTest, GeometrySwitchesAreReadByTheirFirstCharacter) {
  struct Case {
    const char* conv;
    const char* deconv;
    const char* line;
  } cases[] = {
      {nullptr, nullptr, "env=(unset),(unset) geometry=1,1\n"},
      {"1", "1", "env=1,1 geometry=0,0\n"},
      {"10", "1yes", "env=10,1yes geometry=0,0\n"},
      {" 1", "true", "env= 1,true geometry=1,1\n"},
      {"0", "", "env=0, geometry=1,1\n"},
      {"1", "0", "env=1,0 geometry=0,1\n"},
  };
  for (const auto& c : cases) {
    const ProbeResult r = run_probe(
        {"register"}, {{"ZORP_DISABLE_GEOM_CONV3D", c.conv}, {"ZORP_DISABLE_GEOM_DECONV3D", c.deconv}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.line);
  }
}

TEST_F(ProcessTest, EngineKeepsThreeDConvolutionsWholeByDefault) {
  // Unset: the engine sets both switches, so neither computer is registered.
  ProbeResult r = run_probe({"engine", model_}, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "env=1,1 geometry=0,0\nscores ok\n");

  // A switch already set to 0 stays 0: 3-D convolutions are decomposed, and score the same.
  r = run_probe({"engine", model_}, {{"ZORP_DISABLE_GEOM_CONV3D", "0"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "env=0,1 geometry=1,0\nscores ok\n");

  // Changing the switches after the first session changes nothing.
  r = run_probe({"engine", model_, "again"}, {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "env=1,1 geometry=0,0\nscores ok\nenv=0,0 geometry=0,0\n");
}

TEST_F(ProcessTest, ProfilingReportsAtExit) {
  const std::string op_header = "\n[op-profile] per-op-type GPU time (wait-bracketed)\n";
  const std::string conv_row = "  Convolution3D                n=3     total=";
  const std::string phase_header =
      "\n[phase] run_tile breakdown over 3 tiles:\n  copyFromHostTensor (H->D): ";
  struct Case {
    const char* profile;
    const char* phase;
    bool late;
    bool reports;
    bool ctor_lines;
  } cases[] = {
      {"1", nullptr, false, true, true},
      {"10", nullptr, false, true, true},
      {"0", nullptr, false, false, true},
      {"true", nullptr, false, false, true},
      {nullptr, "1", false, false, true},
      // Read at the first tile of the process: set later, it changes nothing.
      {nullptr, nullptr, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ZORPIZE_OP_PROFILE=") + (c.profile ? c.profile : "(unset)") +
                 " ZORPIZE_PHASE=" + (c.phase ? c.phase : "(unset)") + (c.late ? " late" : ""));
    std::vector<std::string> args = {"tiles", model_, "3"};
    if (c.late) args.push_back("late");
    const ProbeResult r = run_probe(args, {{"ZORPIZE_OP_PROFILE", c.profile}, {"ZORPIZE_PHASE", c.phase}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "scores ok\n");  // profiling changes no score
    EXPECT_EQ(r.err.find("[mnn-ctor] resizeSession") != std::string::npos, c.ctor_lines) << r.err;
    const size_t op = r.err.find(op_header), row = r.err.find(conv_row), phase = r.err.find(phase_header),
                 total = r.err.find("  [op-profile total]: ");
    if (c.reports) {
      // The per-operator report comes first, then the phase report, once each, at the end.
      ASSERT_NE(op, std::string::npos) << r.err;
      ASSERT_NE(phase, std::string::npos) << r.err;
      EXPECT_LT(r.err.rfind("[mnn-ctor]"), op) << r.err;
      EXPECT_LT(op, row) << r.err;
      EXPECT_LT(row, total) << r.err;
      EXPECT_LT(total, phase) << r.err;
      EXPECT_EQ(r.err.find(op_header, op + 1), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("[phase]", phase + 2), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("[op-profile]"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("[phase]"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
