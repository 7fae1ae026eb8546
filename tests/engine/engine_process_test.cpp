// What holds once per process: the geometry registration (its switches read at the first
// session) and the per-tile profiling (its switch read at the first tile, its reports printed
// at exit). Each case runs engine_probe in a fresh process with its own environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/test_models.hpp"
#include "tests/models/test_process.hpp"

// POSIX leaves `environ` for the program to declare; run_probe copies the test's own environment
// from it into each child's environment.
extern char** environ;

using zorp::testing::read_text;
using zorp::testing::TempDir;

namespace {

// exit_code stays -1 when the probe cannot be started or ends by a signal rather than by exit. out
// and err hold the text the child wrote to its standard output and standard error.
struct ProbeResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<const char*, const char*>>;  // nullptr value: unset

// Variables the probe must not inherit from the test's own environment.
const char* const kScrubbed[] = {"ZORPIZE_PHASE",
                                 "MNN_VRAM_TRACK",
                                 "ZORPIZE_OP_PROFILE",
                                 "ZORP_DISABLE_GEOM_CONV3D",
                                 "ZORP_DISABLE_GEOM_DECONV3D",
                                 "ZORPIZE_CACHE_DIR",
                                 "HOME"};

// Each case spawns engine_probe through run_probe. SetUp first writes a three-class model that the
// engine and tile cases pass to the probe.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    model_ = zorp::testing::write_test_model("three.mnn", 3, zorp::testing::ModelHead::kNone);
    ASSERT_NE(model_, "");
  }

  // The child's environment is the test's environment without the kScrubbed names, plus each pair
  // of env whose value is not nullptr. A nullptr pair adds nothing, so its variable is absent only
  // because kScrubbed already dropped it.
  ProbeResult run_probe(std::vector<std::string> args, const EnvList& env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // The name is the text before the first '='. For an entry without '=', find returns npos and
      // the whole entry becomes the name.
      const std::string name = entry.substr(0, entry.find('='));
      bool keep = true;
      for (const char* s : kScrubbed) keep = keep && name != s;
      if (keep) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value != nullptr) env_text.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    // envp and argv point into env_text and args, so both vectors must stay alive until
    // posix_spawn has returned.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // argv[0] is the probe's own path, so the probe's arguments start at argv[1].
    args.insert(args.begin(), ENGINE_PROBE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Every call reuses the same two files and truncates them when opening, so a result holds only
    // the output of that one run.
    const std::string out_path = tmp_.path() + "/out.txt", err_path = tmp_.path() + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ProbeResult result;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    const int rc = posix_spawn(&pid, ENGINE_PROBE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << ENGINE_PROBE << ": " << std::strerror(rc);
      return result;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child's status is not lost and no
    // zombie is left behind.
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

// Only a value whose first character is '1' disables a computer (geometry=0). "10" and "1yes"
// disable it, while " 1" (leading space), "true", "0" and the empty string leave it registered.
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

// With no switches set, the first case shows the engine itself setting both to 1. The "again" run
// then sets them to 0,0 after the session, yet registration stays 0,0.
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

// Reports appear only when ZORPIZE_OP_PROFILE starts with '1'. Any value of either variable, "0"
// and "true" included, prints the [mnn-ctor] lines. ZORPIZE_PHASE=1 alone prints no report.
TEST_F(ProcessTest, ProfilingReportsAtExit) {
  const std::string op_header = "\n[op-profile] per-op-type GPU time (wait-bracketed)\n";
  const std::string conv_row = "  Convolution3D                n=3     total=";
  // The "3 tiles" in this header is the tile count passed to the probe as its third argument.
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
    // With "late", the probe sets the variables itself only after its first tile, so nothing is
    // printed, not even the construction lines.
    if (c.late) args.push_back("late");
    const ProbeResult r = run_probe(args, {{"ZORPIZE_OP_PROFILE", c.profile}, {"ZORPIZE_PHASE", c.phase}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "scores ok\n");  // profiling changes no score
    EXPECT_EQ(r.err.find("[mnn-ctor] resizeSession") != std::string::npos, c.ctor_lines) << r.err;
    // Each position is npos when its text is absent, so the ASSERT_NE checks below must pass
    // before the ordering comparisons mean anything.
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
      // The search for a second op header starts at op + 1. The phase header begins with '\n', so
      // "[phase]" first occurs at phase + 1, and searching from phase + 2 skips that occurrence to
      // look only for a repeat.
      EXPECT_EQ(r.err.find(op_header, op + 1), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("[phase]", phase + 2), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("[op-profile]"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("[phase]"), std::string::npos) << r.err;
    }
  }
}

// Engines on the OpenCL CPU device, selected explicitly, on the tiny fixture.
class OpenCLProcessTest : public ProcessTest {
 protected:
  // The tiny fixture runs with the 24x32x20 input extents and `engines` engines. A non-null
  // variant ("foreign", "image") is passed as the probe's last argument.
  ProbeResult run_opencl(int engines, const EnvList& env, const char* variant = nullptr) {
    const std::string fixtures = ZORP_FIXTURES;
    std::vector<std::string> args = {"opencl", fixtures + "/tiny_unet/tiny_unet_fp32.mnn",
                                     fixtures + "/tiny_unet/tiny_unet_in0_24x32x20.f32",
                                     fixtures + "/tiny_unet/tiny_unet_out0_mnn.f32", "24", "32", "20",
                                     std::to_string(engines)};
    if (variant != nullptr) args.push_back(variant);
    EnvList all = env;
    // ZORPIZE_TUNE=none is appended after the caller's pairs.
    all.emplace_back("ZORPIZE_TUNE", "none");  // PoCL compiles a kernel again for every local size tried
    return run_probe(args, all);
  }
  // The program count after each engine, from lines "engine <i> scores ok builds=<n>".
  static std::vector<long> builds(const std::string& out) {
    std::vector<long> counts;
    std::smatch m;
    const std::regex line("engine \\d+ scores ok builds=(\\d+)");
    // Each search starts where the previous match ended, so the counts come out in the order the
    // engines printed them.
    for (auto it = out.cbegin(); std::regex_search(it, out.cend(), m, line); it = m.suffix().first) {
      counts.push_back(std::stol(m[1]));
    }
    return counts;
  }
};

// The counts are equal, so building the second engine added no programs to those the first had
// compiled.
TEST_F(OpenCLProcessTest, ASecondEngineCompilesNothingNew) {
  const ProbeResult r = run_opencl(2, {});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<long> counts = builds(r.out);
  ASSERT_EQ(counts.size(), 2u) << r.out;
  EXPECT_GT(counts[0], 0);
  EXPECT_EQ(counts[1], counts[0]);
}

TEST_F(OpenCLProcessTest, TuningCacheKeepsProgramsAcrossProcessesUnlessMadeElsewhere) {
  TempDir cache;
  // The first process compiles and leaves its programs in the cache; the second compiles none.
  ProbeResult r = run_opencl(1, {{"ZORPIZE_CACHE_DIR", cache.path().c_str()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(builds(r.out).size(), 1u) << r.out;
  EXPECT_GT(builds(r.out)[0], 0);
  r = run_opencl(1, {{"ZORPIZE_CACHE_DIR", cache.path().c_str()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The second process, reading the same cache directory, builds zero programs.
  EXPECT_EQ(builds(r.out), std::vector<long>{0}) << r.out;

  // A cache made on another device is ignored with a notice, and the programs are compiled.
  TempDir other;
  // A fresh directory together with the "foreign" variant must print the notice on standard output
  // and still compile at least one program.
  r = run_opencl(1, {{"ZORPIZE_CACHE_DIR", other.path().c_str()}}, "foreign");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("MNN: ignoring the OpenCL tuning cache: made on another OpenCL device or driver ("),
            std::string::npos)
      << r.out;
  ASSERT_EQ(builds(r.out).size(), 1u) << r.out;
  EXPECT_GT(builds(r.out)[0], 0);
}

TEST_F(OpenCLProcessTest, VramTraceLinesPerAcquisition) {
  // Captures: 1 byte count, 2 STATIC/DYN tag, 3 usage, 4 memType, 5 fmt, 6 dim, 7 shape list.
  const std::regex line(
      "\\[VRAM\\] alloc +([0-9]+) B  (STATIC  |DYN     ) usage=([0-3]) memType=([0-3]) fmt=([0-4]) dim=([0-9]+) "
      "shape=\\(([0-9,]*)\\)");
  struct Case {
    const char* value;
    const char* variant;
    bool on;
  } cases[] = {{"1", nullptr, true},   {"10", nullptr, true},   {"0", nullptr, false},
               {"true", nullptr, false}, {nullptr, nullptr, false}, {"1", "image", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("MNN_VRAM_TRACK=") + (c.value ? c.value : "(unset)") + (c.variant ? " image memory" : ""));
    const ProbeResult r = run_opencl(1, {{"MNN_VRAM_TRACK", c.value}}, c.variant);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (!c.on) {
      EXPECT_EQ(r.err.find("[VRAM]"), std::string::npos) << r.err;
      continue;
    }
    std::istringstream lines(r.err);
    std::string text;
    int count = 0;
    while (std::getline(lines, text)) {
      // rfind with position 0 matches only at the start, so it keeps just the lines that begin
      // with "[VRAM]".
      if (text.rfind("[VRAM]", 0) != 0) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << text;
      // 64-bit bytes: the stored elements (channels padded to 4 when packed) times 4 (float).
      std::vector<long long> shape;
      std::stringstream dims(m[7].str());
      for (std::string d; std::getline(dims, d, ',');) shape.push_back(std::stoll(d));
      ASSERT_EQ(shape.size(), std::stoul(m[6])) << text;
      // With fmt=2, extent 1 is rounded up to a multiple of 4: 18 channels become (18+3)/4*4 = 20.
      if (m[5] == "2" && shape.size() >= 2) shape[1] = (shape[1] + 3) / 4 * 4;
      // The product starts at 4 bytes per float. For the first line, 1*1*24*32*20*4 = 61440, as in
      // the literal below.
      long long bytes = 4;
      for (long long v : shape) bytes *= v;
      EXPECT_EQ(std::stoll(m[1]), bytes) << text;
      if (count == 0) {
        // The session's input comes first, static.
        EXPECT_EQ(text, "[VRAM] alloc      61440 B  STATIC   usage=1 memType=0 fmt=0 dim=5 shape=(1,1,24,32,20)");
      } else {
        EXPECT_EQ(m[2], "DYN     ") << text;
      }
      ++count;
    }
    // More than ten acquisitions must appear, not only the static input.
    EXPECT_GT(count, 10);
  }
}

}  // namespace
