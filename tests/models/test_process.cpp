/*
 * Test helpers that manage temporary resources around a test: a fresh temporary folder removed
 * recursively on destruction, an environment variable override restored on destruction, and a
 * child weights server process. WeightsServer starts python3 on the server script with its stdin
 * and stdout on pipes and reads the port from the first stdout line. It keeps the stdin write end
 * open until destruction, then sends SIGTERM and reaps the child. requests() parses the log file
 * the server writes in the given folder.
 */
#include "tests/models/test_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zorp::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer; on
  // failure path_ stays empty and the destructor deletes nothing.
  std::string templ = (fs::temp_directory_path() / "zorp-models-XXXXXX").string();
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied into old_ before setenv, because the pointer from getenv may not
  // survive a later change to the environment.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

WeightsServer::WeightsServer(const std::string& folder)
    : log_path_((fs::path(folder) / "requests.log").string()) {
  int in[2], out[2];
  // Both pipes are close-on-exec, so the child inherits only the copies that dup2 places on
  // descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string python = "/usr/bin/python3";
  std::string script = std::string(ZORP_SOURCE_DIR) + "/tests/models/weights_server.py";
  std::string log_flag = "--log", lifetime_flag = "--lifetime", lifetime = "60";
  char* argv[] = {python.data(), script.data(), log_flag.data(), log_path_.data(),
                  lifetime_flag.data(), lifetime.data(), nullptr};
  const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The write end stays open for the object's lifetime, so the child's stdin reaches end of file
  // only when the destructor closes it.
  stdin_fd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // The first line of the server's output is its port.
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // Reads until a newline arrives; each poll waits up to 10 seconds, and a timeout, error or end
  // of file stops the loop with whatever text has arrived.
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // atoi gives 0 for empty or non-numeric text, so a server that printed no port leaves started()
  // false.
  port_ = std::atoi(line.c_str());
}

WeightsServer::~WeightsServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Only a wait interrupted by a signal is retried, so the child is reaped and no zombie is
    // left.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string WeightsServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/w?file=";
}

std::vector<ServedRequest> WeightsServer::requests() const {
  std::vector<ServedRequest> out;
  std::ifstream in(log_path_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ServedRequest r;
    fields >> r.route >> r.status >> r.bytes;
    fields.get();  // the blank before the name, which may itself hold blanks
    std::getline(fields, r.name);
    out.push_back(r);
  }
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Any error opening or advancing the iterator ends the loop, so a missing folder gives an empty
  // list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zorp::testing
