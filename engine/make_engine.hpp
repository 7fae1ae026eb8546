#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "pipeline/engine.hpp"
#include "pipeline/options.hpp"

namespace zorp {

// A model file that the runtime cannot load; what() names the file and the reason, path() the
// file, so that a caller can say more about where the file came from.
class ModelLoadError : public std::runtime_error {
 public:
  ModelLoadError(const std::string& path, const std::string& reason)
      : std::runtime_error("MNN: failed to load model: " + path + " (" + reason + ")"), path_(path) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates the engine of one fold: the model file loaded, one session resized to the patch
// (pz, py, px). The caller receives sole ownership. Failures are std::runtime_error.
std::unique_ptr<Engine> make_engine(const std::string& model_path, const int64_t patch[3],
                                    int32_t threads, const std::string& device,
                                    const EngineOptions& options, bool verbose);

// The storage of finished sessions stays in a process-wide pool, so that the next session of
// about the same size (the next fold, the next call) reuses pages already mapped. This gives
// that storage back to the system; sessions alive at the time keep theirs.
void release_engine_memory();

// Bytes of that pool that no session holds: memory a new session takes before it asks the
// system for more, so it counts as available.
uint64_t kept_engine_memory();

// Bytes of memory the process can still be given: the machine's available memory, lowered to
// what the memory limits of its control groups (a container, a scheduler's job) leave; 0 when
// unknown. The runtime sizes its sessions by the same figure.
uint64_t available_host_memory();

}  // namespace zorp
