// The host's interrupt: Octave keeps a pending-interrupt counter that its signal handler raises
// and answers it with its own interrupt exception; MATLAB answers a pending-interrupt query.
#include "mex/host_interrupt.hpp"

#include <exception>
#include <utility>

#include "mex/mex_api.hpp"

namespace zorp {
namespace {
std::exception_ptr g_held;
}  // namespace

void hold_host_exception(std::exception_ptr e) {
  if (!g_held) g_held = std::move(e);
}

std::exception_ptr take_held_host_exception() {
  std::exception_ptr e = std::move(g_held);
  g_held = nullptr;
  return e;
}

}  // namespace zorp

#if defined(ZORP_HOST_MATLAB)

// Part of MATLAB's library, not of its documented headers.
extern "C" bool utIsInterruptPending(void);

namespace zorp {

bool host_interrupt_pending() { return utIsInterruptPending(); }

bool is_host_exception(const std::exception&) { return false; }

void raise_host_interrupt() {
  // The request stays pending, so MATLAB stops the command that called the module as soon as
  // control returns to it; the error makes sure no output is taken for a result.
  mexErrMsgIdAndTxt("zorpize:interrupted", "%s", "interrupted by the user (Ctrl-C)");
  std::terminate();  // not reached: the host's error function does not return
}

}  // namespace zorp

#else

#include <octave/quit.h>

namespace zorp {

// Above 0 while an interrupt waits to be handled; Octave's signal handler raises it.
bool host_interrupt_pending() { return octave_interrupt_state > 0; }

bool is_host_exception(const std::exception& e) {
  return dynamic_cast<const octave::interrupt_exception*>(&e) != nullptr ||
         dynamic_cast<const octave::exit_exception*>(&e) != nullptr;
}

void raise_host_interrupt() {
  // Octave's own handling first: it marks the interrupt as being handled and throws. When the
  // interrupt was already taken up (the console call threw it), it is thrown again here.
  octave_quit();
  if (octave_interrupt_state > 0) octave_interrupt_state = -1;
  throw octave::interrupt_exception();
}

}  // namespace zorp

#endif
