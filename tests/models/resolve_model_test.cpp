#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/curl_runner.hpp"
#include "models/file_io.hpp"
#include "models/model_paths.hpp"
#include "models/resolve_model.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"
#include "tests/models/test_process.hpp"
#include "tests/support/console_capture.hpp"

namespace fs = std::filesystem;
using zorp::testing::folder_entries;
using zorp::testing::read_text;
using zorp::testing::ScopedEnv;
using zorp::testing::ServedRequest;
using zorp::testing::take_console;
using zorp::testing::TempDir;
using zorp::testing::WeightsServer;
using zorp::testing::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr int kMnn = 2;  // the model family the module always asks for

const std::string kFixtureModel = std::string(ZORP_FIXTURES) + "/tiny_unet/tiny_unet_fp32.mnn";

// The bytes weights_server.py serves for a model (of any name): the small fixture model.
std::string model_body(const std::string& /*name*/) { return read_text(kFixtureModel); }

// Why an attempt failed, as the final error gives it.
const std::string kHttpError = "the server answered with an HTTP error (curl exit status 22)";
const std::string kCutShort = "the transfer ended before the whole file arrived (curl exit status 18)";
const std::string kEmpty = "the server sent an empty file";
const std::string kNoCurl = "curl could not be started (is it installed and on PATH?)";
const std::string kCorrupt = "gzip decode failed (corrupt stream)";
const std::string kNotAModel =
    "the downloaded file does not load as a model (the file is not a valid model (flatbuffers verification failed))";

std::string weights_line(const std::string& message) { return "[weights]  " + message + "\n"; }

std::string not_found_text(const std::string& spec, const std::string& folder,
                           const std::string& url, const std::string& first_cause,
                           const std::string& second_cause) {
  return "could not find or fetch model: " + spec + "\n  looked in: " + folder +
         "\n  tried URL: " + url + ".gz\n  also tried: " + url + "\n  first attempt: " + first_cause +
         "\n  second attempt: " + second_cause +
         "\nensure `curl` is on PATH, or pre-place the file at the cache path.";
}

// The error text of resolve_model, or "" when it returned.
std::string resolve_error(const std::string& spec) {
  try {
    zorp::resolve_model(spec, false, kMnn);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Names, folders and URLs

TEST(ModelNames, FileNameOfASpecification) {
  const struct {
    const char* spec;
    const char* name;
  } cases[] = {
      {"fold_0_fp32.mnn", "fold_0_fp32.mnn"},
      {"models/fold_0_fp32.mnn", "fold_0_fp32.mnn"},
      {"/abs/dir/fold_0_fp32.mnn", "fold_0_fp32.mnn"},
      {"C:\\Users\\me\\fold_1.mnn", "fold_1.mnn"},
      {"a\\b/c\\d.mnn", "d.mnn"},
      {"C:fold_2.mnn", "fold_2.mnn"},
      {"1:fold.mnn", "1:fold.mnn"},  // not a drive letter
      {"name with blanks.mnn", "name with blanks.mnn"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(zorp::model_file_name(c.spec), c.name) << c.spec;
}

TEST(ModelNames, SpecsWithoutAFileNameAreRejected) {
  TempDir tmp;
  ScopedEnv cache("ZORPIZE_CACHE_DIR", (tmp.path() + "/cache").c_str());
  for (const char* spec : {"no-such-folder/", "no-such-folder/.", "no-such-folder/..",
                           "no-such-folder\\..", "C:", "C:..", "C:\\"}) {
    EXPECT_EQ(resolve_error(spec),
              std::string("invalid model spec \"") + spec +
                  "\": it does not end in a file name (the name is empty, \".\" or \"..\")")
        << spec;
  }
  EXPECT_EQ(resolve_error(""), "empty model spec");
  EXPECT_THAT(folder_entries(tmp.path()), IsEmpty());  // nothing was created for them
}

TEST(ModelNames, PercentEncodingKeepsOnlyUnreservedBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"fold_0_fp32.mnn", "fold_0_fp32.mnn"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d#e?f/g", "a%20b%26c%3Dd%23e%3Ff%2Fg"},
      {"[1]{x,y}*", "%5B1%5D%7Bx%2Cy%7D%2A"},
      {"100%+'\"", "100%25%2B%27%22"},
      {"\xC3\xA9\x01\xFF", "%C3%A9%01%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zorp::percent_encode(c.in), c.out) << c.in;
}

TEST(ModelCache, CacheRootAndFamilyFolders) {
  const struct {
    const char* cache_dir;
    const char* local_app_data;
    const char* user_profile;
    const char* xdg;
    const char* home;
    std::string root;
  } cases[] = {
      {"/data/cache", "/lad", "/prof", "/xdg", "/home/u", "/data/cache"},
      {"rel/dir/", nullptr, nullptr, nullptr, nullptr, "rel/dir/"},  // as given, nothing appended
      {"", "/lad", "/prof", "/xdg", "/home/u", "/lad/zorpize/models"},
      {nullptr, "", "/prof", "/xdg", "/home/u", "/prof/zorpize/models"},
      {"", nullptr, nullptr, "/xdg", "/home/u", "/xdg/zorpize/models"},
      {nullptr, "", "", "/xdg/", "/home/u", "/xdg/zorpize/models"},
      {nullptr, nullptr, nullptr, "", "/home/u", "/home/u/.cache/zorpize/models"},
      {nullptr, nullptr, nullptr, nullptr, "", "./zorpize/models"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "./zorpize/models"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("ZORPIZE_CACHE_DIR", c.cache_dir), l("LOCALAPPDATA", c.local_app_data),
        u("USERPROFILE", c.user_profile), b("XDG_CACHE_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(zorp::model_cache_dir(), c.root) << c.root;
  }
  ScopedEnv root("ZORPIZE_CACHE_DIR", "/c");
  EXPECT_EQ(zorp::model_folder(0), "/c");
  EXPECT_EQ(zorp::model_folder(1), "/c/coreml");
  EXPECT_EQ(zorp::model_folder(2), "/c/mnn_n3d");
  EXPECT_EQ(zorp::model_folder(-1), "/c/dynshape");
}

TEST(ModelCache, BaseUrl) {
  {
    ScopedEnv unset("ZORPIZE_WEIGHTS_BASE_URL", nullptr);
    const std::string service = "https://weights.zorpize.org/io/stat.cgi?action=get&db=zorp_v03&doc=";
    EXPECT_EQ(zorp::weights_base_url(2), service + "mnn_n3d&file=");
    EXPECT_EQ(zorp::weights_base_url(1), service + "coreml&file=");
    EXPECT_EQ(zorp::weights_base_url(0), service + "dynshape&file=");
    EXPECT_EQ(zorp::weights_base_url(9), service + "dynshape&file=");
    ScopedEnv empty("ZORPIZE_WEIGHTS_BASE_URL", "");
    EXPECT_EQ(zorp::weights_base_url(2), service + "mnn_n3d&file=");
  }
  ScopedEnv set("ZORPIZE_WEIGHTS_BASE_URL", "http://mirror.example/m/");
  EXPECT_EQ(zorp::weights_base_url(2), "http://mirror.example/m/");
  EXPECT_EQ(zorp::weights_base_url(0), "http://mirror.example/m/");
}

TEST(ReadFileBytes, WholeFilesAndErrors) {
  TempDir tmp;
  const std::string file = tmp.path() + "/data.bin";
  const std::string content("\x00\x01zorp\xFF\n", 8);
  write_text(file, content);
  const std::vector<uint8_t> bytes = zorp::read_file_bytes(file);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);

  write_text(file, "");
  EXPECT_THAT(zorp::read_file_bytes(file), IsEmpty());

  const std::string missing = tmp.path() + "/missing.bin";
  const std::pair<std::string, std::string> failures[] = {
      {missing, "failed to open " + missing},
      {tmp.path(), "failed to read " + tmp.path()},  // a folder is not a file to read
  };
  for (const auto& [path, text] : failures) {
    try {
      zorp::read_file_bytes(path);
      ADD_FAILURE() << path << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// A named pipe is refused like a folder, without waiting for a writer to open it.
TEST(ReadFileBytes, NamedPipeIsRefusedWithoutWaiting) {
  TempDir tmp;
  const std::string fifo = tmp.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&fifo] {
    try {
      zorp::read_file_bytes(fifo);
      return std::string("read");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  int writer = -1;
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "read_file_bytes waited for a writer of the pipe";
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open return
  }
  EXPECT_EQ(reading.get(), "failed to read " + fifo);
  if (writer >= 0) ::close(writer);
}

// ---------------------------------------------------------------------------------------------
// Downloads from a loopback server

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    server_ = std::make_unique<WeightsServer>(tmp_.path());
    ASSERT_TRUE(server_->started()) << "the loopback weights server did not start";
    base_ = std::make_unique<ScopedEnv>("ZORPIZE_WEIGHTS_BASE_URL", server_->base_url().c_str());
    zorp::set_verbose(true);
    take_console();
  }
  void TearDown() override { zorp::set_verbose(false); }

  std::vector<std::string> requests_since(size_t& seen) const {
    std::vector<std::string> out;
    const std::vector<ServedRequest> all = server_->requests();
    for (; seen < all.size(); ++seen)
      out.push_back(all[seen].route + " " + std::to_string(all[seen].status) + " " + all[seen].name);
    return out;
  }

  TempDir tmp_;
  const std::string cache_root_ = tmp_.path() + "/cache";
  const std::string folder_ = cache_root_ + "/mnn_n3d";
  ScopedEnv cache_{"ZORPIZE_CACHE_DIR", cache_root_.c_str()};
  // Loopback requests must not go through a proxy of the machine running the tests.
  ScopedEnv proxies_[7] = {{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr},
                           {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                           {"all_proxy", nullptr},   {"ALL_PROXY", nullptr},
                           {"no_proxy", "*"}};
  std::unique_ptr<WeightsServer> server_;
  std::unique_ptr<ScopedEnv> base_;
};

// Each case: the model name the server acts on, the requests it must see ("route status
// name"), the console lines, and whether the model ends up in the cache. In the expectations
// {name} is the file name, {url} the plain URL, {cache} the cache file, {packed} the size of
// the compressed answer and {size} the size of the model.
TEST_F(ModelDownload, ServedCases) {
  const std::string fetch_gz = "fetching {url}.gz";
  const std::string fetch_plain = "fetching {url} -> {cache}";
  const std::string decompressed = "decompressed {name} ({packed} -> {size} bytes)";
  const std::string rejected_gz = "gzip decode failed: " + kNotAModel;
  const struct {
    std::string spec;
    std::vector<std::string> requests;
    std::vector<std::string> lines;
    bool fetched;
    std::string first_cause = "", second_cause = "";
  } cases[] = {
      {"gz.mnn", {"w 200 {name}.gz"}, {fetch_gz, decompressed}, true},
      // A relative path that does not exist is fetched by its file name alone.
      {"models/gz-in-folder.mnn", {"w 200 {name}.gz"}, {fetch_gz, decompressed}, true},
      {"plain.mnn", {"w 404 {name}.gz", "w 200 {name}"}, {fetch_gz, fetch_plain}, true},
      {"corrupt.mnn",
       {"w 200 {name}.gz", "w 200 {name}"},
       {fetch_gz, "gzip decode failed: gzip decode failed (corrupt stream)", fetch_plain},
       true},
      {"redirect.mnn", {"w 302 {name}.gz", "moved 200 {name}.gz"}, {fetch_gz, decompressed}, true},
      // A name that would change the request or be globbed by curl unless it is encoded.
      {"plain 'odd' \"name\" & x=1 #2 [1]{a,b} 100%+\xC3\xA9.mnn",
       {"w 404 {name}.gz", "w 200 {name}"},
       {fetch_gz, fetch_plain},
       true},
      {"some/where/missing.mnn", {"w 404 {name}.gz", "w 404 {name}"}, {fetch_gz, fetch_plain}, false,
       kHttpError, kHttpError},
      // The connection ends a third of the way into the body, for both files.
      {"cut.mnn", {"w 200 {name}.gz", "w 200 {name}"}, {fetch_gz, fetch_plain}, false, kCutShort, kCutShort},
      // Empty 200 answers are not models.
      {"empty.mnn", {"w 200 {name}.gz", "w 200 {name}"}, {fetch_gz, fetch_plain}, false, kEmpty, kEmpty},
      // Answers that are not the model never enter the cache: a sign-in page, a valid gzip of
      // something else, and half a model in a valid gzip and plainly.
      {"html.mnn",
       {"w 200 {name}.gz", "w 200 {name}"},
       {fetch_gz, "gzip decode failed: " + kCorrupt, fetch_plain},
       false,
       kCorrupt,
       kNotAModel},
      {"junk.mnn", {"w 200 {name}.gz", "w 200 {name}"}, {fetch_gz, rejected_gz, fetch_plain}, false, kNotAModel,
       kNotAModel},
      {"truncated.mnn", {"w 200 {name}.gz", "w 200 {name}"}, {fetch_gz, rejected_gz, fetch_plain}, false,
       kNotAModel, kNotAModel},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const std::string name = zorp::model_file_name(c.spec);
    const std::string cache_file = folder_ + "/" + name;
    const std::string url = server_->base_url() + zorp::percent_encode(name);
    const std::string body = model_body(name);

    std::string result, error;
    ::testing::internal::CaptureStderr();
    try {
      result = zorp::resolve_model(c.spec, false, kMnn);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // Why a download was refused is the final error's to say, not a line naming a temporary file.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string console = take_console();

    long long packed = -1;
    const size_t first = seen;
    const std::vector<ServedRequest> all = server_->requests();
    for (size_t i = first; i < all.size(); ++i)
      if (all[i].status == 200) packed = all[i].bytes;
    std::vector<std::string> expected_requests;
    for (const std::string& r : c.requests) expected_requests.push_back(replace_all(r, "{name}", name));
    EXPECT_EQ(requests_since(seen), expected_requests);

    std::string expected_console;
    for (std::string line : c.lines) {
      line = replace_all(line, "{url}", url);
      line = replace_all(line, "{cache}", cache_file);
      line = replace_all(line, "{name}", name);
      line = replace_all(line, "{packed}", std::to_string(packed));
      line = replace_all(line, "{size}", std::to_string(body.size()));
      expected_console += weights_line(line);
    }
    EXPECT_EQ(console, expected_console);

    if (c.fetched) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(result, cache_file);
      EXPECT_TRUE(read_text(cache_file) == body) << "cache file differs from the served model";
    } else {
      EXPECT_EQ(error, not_found_text(c.spec, folder_, url, c.first_cause, c.second_cause));
    }
  }
  // Only the fetched models are left: no compressed, partial or temporary file.
  EXPECT_THAT(folder_entries(folder_),
              ElementsAre("corrupt.mnn", "gz-in-folder.mnn", "gz.mnn", "plain 'odd' \"name\" & x=1 #2 [1]{a,b} 100%+\xC3\xA9.mnn",
                          "plain.mnn", "redirect.mnn"));
}

// A cache file gets the mode of any new file under the file-creation mask, not the private
// mode of a temporary file, so that a cache folder shared by a group keeps working.
TEST_F(ModelDownload, CacheFilesGetTheModeOfNewFiles) {
  const mode_t old_mask = ::umask(027);
  for (const std::string name : {"gz.mnn", "plain.mnn"}) {  // decoded here; written by curl
    const std::string cache_file = folder_ + "/" + name;
    EXPECT_EQ(zorp::resolve_model(name, false, kMnn), cache_file);
    struct stat st {};
    EXPECT_EQ(::stat(cache_file.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
  ::umask(old_mask);
}

TEST_F(ModelDownload, CachedFilesAndExistingPathsMakeNoRequest) {
  fs::create_directories(folder_);
  const std::string cache_file = folder_ + "/gz.mnn";
  write_text(cache_file, "pre-placed");
  for (const std::string spec : {"gz.mnn", "elsewhere/gz.mnn", "C:\\models\\gz.mnn"}) {
    EXPECT_EQ(zorp::resolve_model(spec, true, kMnn), cache_file) << spec;
    EXPECT_EQ(take_console(), weights_line("cached: " + cache_file)) << spec;
  }
  EXPECT_EQ(read_text(cache_file), "pre-placed");

  const std::string local = tmp_.path() + "/local model.bin";
  write_text(local, "x");
  const std::string link = tmp_.path() + "/link.mnn";
  fs::create_symlink(local, link);
  for (const std::string& spec : {local, link, tmp_.path(), cache_file}) {
    EXPECT_EQ(zorp::resolve_model(spec, true, kMnn), spec);
    EXPECT_EQ(take_console(), "") << spec;
  }
  EXPECT_THAT(server_->requests(), IsEmpty());
}

TEST_F(ModelDownload, FailuresRemoveOnlyTheirOwnFiles) {
  // Files of another process working in the same folder stay where they are.
  fs::create_directories(folder_);
  write_text(folder_ + "/.missing.mnn.gz.part-AbCdEf", "other");
  write_text(folder_ + "/.missing.mnn.part-AbCdEf", "other");
  EXPECT_EQ(resolve_error("missing.mnn"),
            not_found_text("missing.mnn", folder_, server_->base_url() + "missing.mnn", kHttpError, kHttpError));
  EXPECT_THAT(folder_entries(folder_),
              ElementsAre(".missing.mnn.gz.part-AbCdEf", ".missing.mnn.part-AbCdEf"));
}

TEST_F(ModelDownload, UnusableCacheFolderIsAFailedDownload) {
  write_text(cache_root_, "a file where the cache folder should be");
  const std::string no_file = "no file can be created in the cache folder " + folder_ + " (Not a directory)";
  EXPECT_EQ(resolve_error("gz.mnn"),
            not_found_text("gz.mnn", folder_, server_->base_url() + "gz.mnn", no_file, no_file));
  EXPECT_EQ(read_text(cache_root_), "a file where the cache folder should be");
}

// Resolves a model in a child process of its own process group. The child exits 0 only if
// resolve_model returned the cache file and that file then held the complete model.
pid_t resolve_in_child(const std::string& name, const std::string& cache_file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int code = 1;
    try {
      code = zorp::resolve_model(name, false, kMnn) == cache_file &&
                     read_text(cache_file) == model_body(name)
                 ? 0
                 : 2;
    } catch (...) {
    }
    ::_exit(code);
  }
  if (pid > 0) ::setpgid(pid, pid);
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (at most 5 s) until the server has begun answering a request for this name.
void wait_for_request(const WeightsServer& server, const std::string& name) {
  for (int i = 0; i < 500; ++i) {
    for (const ServedRequest& r : server.requests())
      if (r.name == name) return;
    ::usleep(10000);
  }
}

// A second process starts while the first is halfway through the same download: each must
// end with the complete model, never a file torn by the other.
TEST_F(ModelDownload, TwoProcessesFetchingTheSameModel) {
  const std::string name = "slow.mnn";
  const std::string cache_file = folder_ + "/" + name;
  const pid_t first = resolve_in_child(name, cache_file);
  wait_for_request(*server_, name + ".gz");  // its answer takes about 0.4 s
  const pid_t second = resolve_in_child(name, cache_file);
  EXPECT_EQ(exit_code(first), 0);
  EXPECT_EQ(exit_code(second), 0);
  EXPECT_TRUE(read_text(cache_file) == model_body(name));
  EXPECT_THAT(folder_entries(folder_), ElementsAre(name));
}

// A process killed during a download leaves nothing under the model's name, so the next
// resolution fetches the model again instead of taking a torn file from the cache.
TEST_F(ModelDownload, KilledDownloadLeavesNoModel) {
  const std::string name = "stall.mnn";  // its first answer stops halfway
  const std::string cache_file = folder_ + "/" + name;
  const pid_t child = resolve_in_child(name, cache_file);
  wait_for_request(*server_, name);
  ASSERT_EQ(::kill(-child, SIGKILL), 0);  // the child and its curl
  EXPECT_EQ(exit_code(child), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(cache_file));

  EXPECT_EQ(zorp::resolve_model(name, false, kMnn), cache_file);
  EXPECT_TRUE(read_text(cache_file) == model_body(name));
  const std::string console = take_console();
  EXPECT_EQ(console.find("cached:"), std::string::npos) << console;
}

// Processes whose command line mentions `text` (curl runs are recognised by their destination
// in the test's own folder).
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = read_text(entry.path().string() + "/cmdline");
    } catch (...) {
      continue;  // the process ended meanwhile
    }
    if (cmdline.find(text) != std::string::npos && std::stoi(pid) != ::getpid()) found.push_back(std::stoi(pid));
  }
  return found;
}

// Waits (at most 5 s) until no process mentions `text`; true when none is left.
bool none_left_mentioning(const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (processes_mentioning(text).empty()) return true;
    ::usleep(10000);
  }
  return false;
}

// What the host's interrupt query answers in the tests below: whether the user has asked to stop.
std::atomic<bool> g_user_asked{false};

// Resolves a model under an interrupt query that reads g_user_asked; true when the call ended
// with Interrupted, else result receives what it returned.
bool resolve_interrupted(const std::string& name, std::string* result = nullptr) {
  const zorp::InterruptScope scope([] { return g_user_asked.load(); });
  try {
    const std::string path = zorp::resolve_model(name, false, kMnn);
    if (result != nullptr) *result = path;
  } catch (const zorp::Interrupted&) {
    return true;
  }
  return false;
}

// The user's interrupt while curl waits on a stalled server: the wait ends within about a
// second, curl is stopped and reaped, and its temporary file is gone.
TEST_F(ModelDownload, InterruptStopsAStalledDownload) {
  g_user_asked = false;
  const std::string name = "stall.mnn";
  std::thread user([this, name] {
    wait_for_request(*server_, name);
    ::usleep(200000);
    g_user_asked = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const bool interrupted = resolve_interrupted(name);
  user.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(interrupted);
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(processes_mentioning(folder_).empty());
  EXPECT_THAT(folder_entries(folder_), IsEmpty());
}

// Waits (at most 5 s) until the server has logged more than `count` requests.
void wait_for_requests_beyond(const WeightsServer& server, size_t count) {
  for (int i = 0; i < 500 && server.requests().size() <= count; ++i) ::usleep(10000);
}

// The requests the server logged for one name, as "route status name".
std::vector<std::string> requests_for(const WeightsServer& server, const std::string& name) {
  std::vector<std::string> out;
  for (const ServedRequest& r : server.requests())
    if (r.name == name || r.name == name + ".gz")
      out.push_back(r.route + " " + std::to_string(r.status) + " " + r.name);
  return out;
}

// Ctrl-C in a terminal reaches curl as well as the host, and curl dies of SIGINT, maybe before
// the host has taken the interrupt up. With the interrupt (at once or a little later) the call
// ends with Interrupted and starts no plain download; a curl killed by SIGINT with no interrupt
// is a failed download like any other, and the plain file is fetched.
TEST_F(ModelDownload, CurlKilledByTheSameCtrlCStartsNoSecondDownload) {
  const struct {
    const char* name;  // the compressed answer stalls, the plain one is whole
    int interrupt_after_ms;  // -1: no interrupt
  } cases[] = {{"stallgz-at-once.mnn", 0}, {"stallgz-later.mnn", 50}, {"stallgz-never.mnn", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_user_asked = false;
    const std::string url = server_->base_url() + c.name;
    const size_t before = server_->requests().size();
    std::thread user([&] {
      wait_for_requests_beyond(*server_, before);
      for (int i = 0; i < 500; ++i) {
        const std::vector<pid_t> curls = processes_mentioning(folder_);
        for (pid_t curl : curls) ::kill(curl, SIGINT);
        if (!curls.empty()) break;
        ::usleep(10000);
      }
      if (c.interrupt_after_ms < 0) return;
      ::usleep(static_cast<useconds_t>(c.interrupt_after_ms) * 1000);
      g_user_asked = true;
    });
    std::string result;
    const bool interrupted = resolve_interrupted(c.name, &result);
    user.join();
    const std::string console = take_console();
    EXPECT_TRUE(none_left_mentioning(folder_));
    if (c.interrupt_after_ms >= 0) {
      EXPECT_TRUE(interrupted);
      EXPECT_THAT(requests_for(*server_, c.name), ElementsAre("w 200 " + std::string(c.name) + ".gz"));
      EXPECT_EQ(console, weights_line("fetching " + url + ".gz"));
      EXPECT_THAT(folder_entries(folder_), IsEmpty());
    } else {
      EXPECT_FALSE(interrupted);
      EXPECT_EQ(result, folder_ + "/" + c.name);
      EXPECT_THAT(requests_for(*server_, c.name),
                  ElementsAre("w 200 " + std::string(c.name) + ".gz", "w 200 " + std::string(c.name)));
    }
  }
}

// The user's interrupt while a download of 1 MB expands to 1 GiB of zeros (the decode, then
// writing and loading what it gave, would take seconds): the call ends with Interrupted within a
// fraction of that, starts no plain download and leaves nothing in the cache folder.
TEST_F(ModelDownload, InterruptStopsTheDecodeOfALargeDownload) {
  g_user_asked = false;
  const std::string name = "bomb.mnn";
  std::chrono::steady_clock::time_point asked_at;
  std::thread user([&] {
    wait_for_request(*server_, name + ".gz");
    // curl has ended once no process names the folder; the decode starts right after.
    none_left_mentioning(folder_);
    ::usleep(100000);
    asked_at = std::chrono::steady_clock::now();
    g_user_asked = true;
  });
  const bool interrupted = resolve_interrupted(name);
  const auto returned_at = std::chrono::steady_clock::now();
  user.join();
  EXPECT_TRUE(interrupted);
  EXPECT_LT(std::chrono::duration<double>(returned_at - asked_at).count(), 0.5);
  EXPECT_THAT(requests_for(*server_, name), ElementsAre("w 200 " + name + ".gz"));
  EXPECT_THAT(folder_entries(folder_), IsEmpty());
}

// A host killed outright during a download takes its curl with it.
TEST_F(ModelDownload, CurlDiesWithAKilledHost) {
  const std::string name = "stall.mnn";
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      zorp::resolve_model(name, false, kMnn);
    } catch (...) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  wait_for_request(*server_, name);
  EXPECT_FALSE(processes_mentioning(folder_).empty()) << "curl is not running";
  ASSERT_EQ(::kill(child, SIGKILL), 0);  // the host only, not its process group
  EXPECT_EQ(exit_code(child), 128 + SIGKILL);
  EXPECT_TRUE(none_left_mentioning(folder_));
}

// ---------------------------------------------------------------------------------------------
// How curl is started

class CurlProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(bin_);
    fs::create_directories(work_);
    ASSERT_EQ(::chdir(work_.c_str()), 0);
  }
  void TearDown() override { (void)::chdir(old_cwd_.c_str()); }

  // Puts the argument-recording stand-in for curl first on the search path.
  void install_fake_curl() {
    fs::copy_file(std::string(ZORP_SOURCE_DIR) + "/tests/models/fake_curl.py", bin_ + "/curl");
    fs::permissions(bin_ + "/curl", fs::perms::owner_all);
  }

  // The argument lists the stand-in recorded: a count, then that many NUL-ended arguments.
  std::vector<std::vector<std::string>> recorded() const {
    const std::string log = read_text(log_);
    std::vector<std::vector<std::string>> calls;
    size_t at = 0;
    while (at < log.size()) {
      const size_t end = log.find('\0', at);
      if (end == std::string::npos) break;
      const int count = std::stoi(log.substr(at, end - at));
      at = end + 1;
      std::vector<std::string> args;
      for (int i = 0; i < count && at < log.size(); ++i) {
        const size_t stop = log.find('\0', at);
        args.push_back(log.substr(at, stop - at));
        at = stop + 1;
      }
      calls.push_back(args);
    }
    return calls;
  }

  TempDir tmp_;
  const std::string old_cwd_ = fs::current_path().string();
  const std::string bin_ = tmp_.path() + "/bin";
  const std::string work_ = tmp_.path() + "/work";
  const std::string log_ = tmp_.path() + "/curl-args";
  const std::string folder_ = tmp_.path() + "/cache/mnn_n3d";
  const std::string base_ = "http://127.0.0.1:9/w?file=";
  ScopedEnv cache_{"ZORPIZE_CACHE_DIR", (tmp_.path() + "/cache").c_str()};
  ScopedEnv base_env_{"ZORPIZE_WEIGHTS_BASE_URL", base_.c_str()};
  ScopedEnv fake_log_{"FAKE_CURL_LOG", log_.c_str()};
  ScopedEnv fake_model_{"FAKE_CURL_MODEL", kFixtureModel.c_str()};
};

// A download that starts over https may be redirected to https only: a redirect to plain http
// would let anyone on the way answer with a model of their own.
TEST(CurlArguments, RedirectsFromHttpsStayOnHttps) {
  const struct {
    const char* url;
    const char* protocols;
  } cases[] = {
      {"https://example.org/m.mnn", "=https"},
      {"HTTPS://example.org/m.mnn", "=https"},
      {"http://example.org/m.mnn", "=http,https"},
      {"https:/", "=http,https"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = zorp::curl_arguments("/tmp/x", c.url, false);
    const auto at = std::find(args.begin(), args.end(), "--proto-redir");
    ASSERT_NE(at, args.end());
    ASSERT_NE(at + 1, args.end());
    EXPECT_EQ(*(at + 1), c.protocols) << c.url;
  }
}

TEST_F(CurlProgram, NamesReachCurlAsSingleArgumentsAndNothingElseRuns) {
  install_fake_curl();
  const std::string path = bin_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv search_path("PATH", path.c_str());

  const std::string name = "it's \"x\" $(touch c1);touch c2;`touch c3`|touch c4 &.mnn";
  const std::string encoded =
      "it%27s%20%22x%22%20%24%28touch%20c1%29%3Btouch%20c2%3B%60touch%20c3%60%7Ctouch%20c4%20%26.mnn";
  const std::string quiet_name = "quiet.mnn";
  EXPECT_EQ(zorp::resolve_model(name, true, kMnn), folder_ + "/" + name);
  EXPECT_EQ(zorp::resolve_model(quiet_name, false, kMnn), folder_ + "/" + quiet_name);
  EXPECT_TRUE(read_text(folder_ + "/" + name) == model_body(name));

  const auto calls = recorded();
  ASSERT_EQ(calls.size(), 4u);  // the .gz and the plain request for each model
  const struct {
    std::string progress, url, temp_prefix;
  } expected[] = {
      {"-#", base_ + encoded + ".gz", "." + name + ".gz.part-"},
      {"-#", base_ + encoded, "." + name + ".part-"},
      {"-s", base_ + quiet_name + ".gz", "." + quiet_name + ".gz.part-"},
      {"-s", base_ + quiet_name, "." + quiet_name + ".part-"},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& args = calls[i];
    ASSERT_EQ(args.size(), 18u) << i;
    // A server that stalls ends the download: a connect timeout and a low-speed limit; no file
    // of 2 GiB or more.
    EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 16),
                ElementsAre("-q", "--globoff", "--proto-redir", "=http,https", "--connect-timeout", "30",
                            "--speed-limit", "1024", "--speed-time", "60", "--max-filesize", "2147483647", "-f",
                            "-L", expected[i].progress, "-o"));
    // The destination is a temporary file in the model folder named after the model.
    EXPECT_EQ(fs::path(args[16]).parent_path().string(), folder_);
    EXPECT_EQ(fs::path(args[16]).filename().string().rfind(expected[i].temp_prefix, 0), 0u) << args[16];
    EXPECT_EQ(args[17], expected[i].url);
  }
  EXPECT_THAT(folder_entries(work_), IsEmpty());  // none of the embedded commands ran
  EXPECT_THAT(folder_entries(folder_), ElementsAre(name, quiet_name));
}

// A server that does not tell the size first gets past curl's size limit: a file of 2 GiB is
// refused by its size on the disk, before anything reads it into memory, and removed.
TEST_F(CurlProgram, DownloadsOfTwoGibibytesAreRefusedUnread) {
  install_fake_curl();
  const std::string path = bin_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv search_path("PATH", path.c_str());
  const std::string too_large = "the file is larger than any model (2147483648 bytes)";
  EXPECT_EQ(resolve_error("huge.mnn"), not_found_text("huge.mnn", folder_, base_ + "huge.mnn", too_large, too_large));
  EXPECT_THAT(folder_entries(folder_), IsEmpty());
}

// A host that handles SIGTERM itself and keeps it blocked on the calling thread (it takes its
// signals on a thread of its own): stop_child's SIGTERM, sent right after the fork, still ends
// the child at once, instead of running the host's handler in the child and leaving it to the
// SIGKILL a second later.
TEST_F(CurlProgram, InterruptRightAfterTheStartEndsCurlPromptly) {
  write_text(bin_ + "/curl", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(bin_ + "/curl", fs::perms::owner_all);
  const std::string path = bin_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv search_path("PATH", path.c_str());
  struct sigaction handler {}, old_handler {};
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &old_handler), 0);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  {
    const zorp::InterruptScope scope([] { return true; });
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_THROW(zorp::run_curl(work_ + "/out", base_ + "x.mnn", false), zorp::Interrupted);
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5) << run;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_handler, nullptr);
}

TEST_F(CurlProgram, MissingCurlIsAFailedDownload) {
  ScopedEnv search_path("PATH", bin_.c_str());  // an empty folder
  EXPECT_EQ(resolve_error("fold_0_fp32.mnn"),
            not_found_text("fold_0_fp32.mnn", folder_, base_ + "fold_0_fp32.mnn", kNoCurl, kNoCurl));
  EXPECT_THAT(folder_entries(folder_), IsEmpty());
}

}  // namespace
