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

}  // namespace zorp
