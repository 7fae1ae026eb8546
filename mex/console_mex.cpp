#include <exception>

#include "mex/host_interrupt.hpp"
#include "mex/mex_api.hpp"
#include "pipeline/console.hpp"
#include "pipeline/interrupt.hpp"

namespace zorp {

void console_print(const char* line) {
  mexPrintf("%s", line);
  // Octave handles a pending interrupt while it evaluates, and throws it from here. The console
  // must not throw: the interrupt is latched instead, and the call stops at its next check.
  try {
    mexEvalString("drawnow;");
  } catch (const std::exception& e) {
    if (!is_host_interrupt(e)) throw;
    note_interrupt();
  }
}

}  // namespace zorp
