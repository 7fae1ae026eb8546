#include "models/curl_runner.hpp"

#include <algorithm>
#include <cctype>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "pipeline/interrupt.hpp"

extern char** environ;

namespace zorp {
namespace {

// The path of an executable file called `name` in a folder of PATH, or "" when there is none.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end > start ? folders.substr(start, end - start) : ".";
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// How long (in steps of 10 ms) a curl that died of SIGINT waits for the host's interrupt.
constexpr int kSigintGraceSteps = 25;

void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Stops the child and collects it: a polite request first, then a kill.
void stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    sleep_ms(10);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string> curl_arguments(const std::string& destination, const std::string& url,
                                        bool verbose) {
  // A download over https is not redirected to plain http, where anyone on the way could answer.
  const bool secure = url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == b;
                      });
  return {
      "-q",  // must come first: do not read the user's .curlrc
      "--globoff",
      "--proto-redir", secure ? "=https" : "=http,https",
      "--connect-timeout", "30",
      // Below 1 KB/s for a whole minute counts as a failed download.
      "--speed-limit", "1024", "--speed-time", "60",
      "--max-filesize", std::to_string(kMaxDownloadBytes - 1),
      "-f", "-L",
      verbose ? "-#" : "-s",
      "-o", destination,
      url,
  };
}

int run_curl(const std::string& destination, const std::string& url, bool verbose) {
  // Everything the child needs is made before the fork: after it, the child of a threaded
  // process may only make plain system calls.
  const std::string program = find_program("curl");
  if (program.empty()) return kCurlNotStarted;
  std::vector<std::string> args = curl_arguments(destination, url, verbose);
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Every signal stays blocked from the fork until the child has reset its dispositions: a
  // signal for the child (stop_child's SIGTERM) that arrived earlier would otherwise run the
  // host's handler in the child and be lost.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Dies with the host, even when the host is killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Default dispositions for every signal the host handles (execve would reset them only after
    // a pending one had run the host's handler here) and for those it may ignore that curl must
    // obey; then no blocked signals, whatever the host set for itself.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction action;
      if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)
        ::signal(sig, SIG_DFL);
    }
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return kCurlNotStarted;

  // Waits in short steps, so that an interrupt of the host is noticed while curl runs.
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) return kCurlKilled;
    if (interrupt_requested()) {
      stop_child(pid);
      throw Interrupted{};
    }
    sleep_ms(20);
  }
  // Ctrl-C in a terminal goes to the whole foreground process group: curl may die of it before
  // the host has noticed the same keystroke (the host may take it up on another thread), so a
  // curl ended by SIGINT gets a moment's grace for the host's interrupt to show.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) {
    for (int i = 0; i < kSigintGraceSteps && !interrupt_requested(); ++i) sleep_ms(10);
  }
  check_interrupt();
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 127 ? kCurlNotStarted : WEXITSTATUS(status);
  return kCurlKilled;
}

std::string curl_failure_text(int status) {
  switch (status) {
    case kCurlNotStarted: return "curl could not be started (is it installed and on PATH?)";
    case kCurlKilled: return "curl ended abnormally";
    case 6: return "the server's host name could not be resolved (curl exit status 6)";
    case 7: return "no connection to the server (curl exit status 7)";
    case 18: return "the transfer ended before the whole file arrived (curl exit status 18)";
    case 22: return "the server answered with an HTTP error (curl exit status 22)";
    case 23: return "the file could not be written: cache folder not writable or disk full (curl exit status 23)";
    case 28: return "the download timed out or stalled (curl exit status 28)";
    case 63: return "the file is larger than any model (curl exit status 63)";
    case 35:
    case 60: return "the secure connection failed (curl exit status " + std::to_string(status) + ")";
    default: return "curl failed with exit status " + std::to_string(status);
  }
}

}  // namespace zorp
