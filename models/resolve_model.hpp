#pragma once

#include <string>

namespace zorp {

// Turns a model specification into the path of a local model file: an existing path as it is,
// otherwise the file of that name in the model cache, downloaded when absent.
// Throws std::runtime_error when the model cannot be found or fetched.
std::string resolve_model(const std::string& spec, bool verbose, int model_type);

}  // namespace zorp
