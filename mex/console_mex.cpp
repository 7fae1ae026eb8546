#include "mex/mex_api.hpp"
#include "pipeline/console.hpp"

namespace zorp {

void console_print(const char* line) {
  mexPrintf("%s", line);
  mexEvalString("drawnow;");
}

}  // namespace zorp
