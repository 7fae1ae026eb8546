#pragma once

#include <string>
#include <vector>

namespace zorp {

// Arguments handed to curl (after the program name) to fetch url into destination: no user
// configuration file, no URL globbing, redirects followed (to http and https only), HTTP
// errors as failures, a progress bar when verbose or silence otherwise; the URL comes last.
std::vector<std::string> curl_arguments(const std::string& destination, const std::string& url,
                                        bool verbose);

// Runs `curl` from the executable search path as a child process with those arguments (no
// command interpreter in between) and waits for it. The child shares this process's standard
// streams. Returns its exit status; a child that cannot be started, or that ends by a signal,
// gives a non-zero result.
int run_curl(const std::string& destination, const std::string& url, bool verbose);

}  // namespace zorp
