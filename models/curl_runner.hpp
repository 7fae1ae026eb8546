#pragma once

#include <string>
#include <vector>

namespace zorp {

// run_curl's result when curl could not be started (not installed, not on the search path),
// and when it ended by a signal.
constexpr int kCurlNotStarted = -1;
constexpr int kCurlKilled = -2;

// The largest download taken: the runtime reads model files of less than 2 GiB, and a
// compressed model is smaller than the model.
constexpr long long kMaxDownloadBytes = 1LL << 31;

// Arguments handed to curl (after the program name) to fetch url into destination: no user
// configuration file, no URL globbing, redirects followed (to http and https only; from an https
// URL to https only), a connect timeout and a low-speed limit (a server that stalls ends in a
// failed download instead of a call that never ends), no file of kMaxDownloadBytes or more
// (where curl knows the size), HTTP errors as failures, a progress bar when verbose or silence
// otherwise; the URL comes last.
std::vector<std::string> curl_arguments(const std::string& destination, const std::string& url,
                                        bool verbose);

// Runs `curl` from the executable search path as a child process with those arguments (no
// command interpreter in between) and waits for it. The child shares this process's standard
// streams and never outlives the caller: it is killed when the calling thread's process dies,
// and on an interrupt it is stopped and reaped before Interrupted is thrown. An interrupt seen
// once curl has ended (curl dies of the same Ctrl-C as the host) throws Interrupted as well.
// Returns its exit status, or one of the two negative codes above.
int run_curl(const std::string& destination, const std::string& url, bool verbose);

// A sentence for a failed curl run: what the exit status means for the user.
std::string curl_failure_text(int status);

}  // namespace zorp
