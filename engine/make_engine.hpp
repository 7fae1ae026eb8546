#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/engine.hpp"
#include "pipeline/options.hpp"

namespace zorp {

// Creates the engine of one fold: the model file loaded, one session resized to the patch
// (pz, py, px). The caller receives sole ownership. Failures are std::runtime_error.
std::unique_ptr<Engine> make_engine(const std::string& model_path, const int64_t patch[3],
                                    int32_t threads, const std::string& device,
                                    const EngineOptions& options, bool verbose);

// The storage of finished sessions stays in a process-wide pool, so that the next session of
// about the same size (the next fold, the next call) reuses pages already mapped. This gives
// that storage back to the system; sessions alive at the time keep theirs.
void release_engine_memory();

}  // namespace zorp
