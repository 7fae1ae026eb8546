#include <exception>

#include "mex/host_interrupt.hpp"
#include "mex/mex_api.hpp"
#include "pipeline/console.hpp"
#include "pipeline/interrupt.hpp"

namespace zorp {

void console_print(const char* line) {
  mexPrintf("%s", line);
  // Octave handles a pending interrupt (or a request to exit) while it evaluates, and throws it
  // from here. The console must not throw: the call is stopped at its next check instead, and
  // the entry point passes the host's exception on. Any other failure of the redraw (the line
  // is already printed) is of no consequence to the call.
  try {
    mexEvalString("drawnow;");
  } catch (const std::exception& e) {
    if (!is_host_exception(e)) return;
    hold_host_exception(std::current_exception());
    note_interrupt();
  }
}

}  // namespace zorp
