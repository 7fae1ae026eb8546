#pragma once

#include <string>

namespace zorp::testing {

// Everything written to the console since the last call, which clears the capture.
std::string take_console();

}  // namespace zorp::testing
