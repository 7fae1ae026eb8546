// Console sink for test programs: lines are kept in memory so tests can compare them.
#include "tests/support/console_capture.hpp"

#include "pipeline/console.hpp"

namespace {
std::string g_captured;
}

namespace zorp {
void console_print(const char* line) { g_captured += line; }
}  // namespace zorp

namespace zorp::testing {
std::string take_console() {
  std::string out;
  out.swap(g_captured);
  return out;
}
}  // namespace zorp::testing
