#include "models/curl_runner.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace zorp {

std::vector<std::string> curl_arguments(const std::string& destination, const std::string& url,
                                        bool verbose) {
  return {
      "-q",  // must come first: do not read the user's .curlrc
      "--globoff",
      "--proto-redir", "=http,https",
      "-f", "-L",
      verbose ? "-#" : "-s",
      "-o", destination,
      url,
  };
}

int run_curl(const std::string& destination, const std::string& url, bool verbose) {
  std::vector<std::string> args = curl_arguments(destination, url, verbose);
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child starts with no blocked signals and SIGPIPE at its default, whatever the host
  // application has set for its own threads.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "curl", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return -1;

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace zorp
