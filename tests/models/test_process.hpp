#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zorp::testing {

// A temporary folder, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// One request as the loopback weights server logged it.
struct ServedRequest {
  std::string route;  // "w" for the service path, "moved" for a redirect target
  int status = 0;
  long long bytes = 0;  // length of the answer's body
  std::string name;     // the `file` query value as the server decoded it
};

// The loopback weights server of weights_server.py, on a random port of 127.0.0.1. It is
// stopped when the object goes away and ends by itself after a minute or when this process dies.
class WeightsServer {
 public:
  explicit WeightsServer(const std::string& folder);
  ~WeightsServer();
  WeightsServer(const WeightsServer&) = delete;
  WeightsServer& operator=(const WeightsServer&) = delete;

  bool started() const { return port_ > 0; }
  // Base URL that a file name is appended to.
  std::string base_url() const;
  // Every request logged so far.
  std::vector<ServedRequest> requests() const;

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// Whole content of a file ("" when it cannot be read).
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// Names in a folder, sorted; empty when the folder does not exist.
std::vector<std::string> folder_entries(const std::string& folder);

}  // namespace zorp::testing
