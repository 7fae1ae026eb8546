#pragma once

#include <exception>

namespace zorp {

// The host's interrupt (Ctrl-C) behind one small interface; the code below mex/ sees only the
// plain query of pipeline/interrupt.hpp.

// Whether the user has asked the host to stop the running command. Cheap; calling thread only.
bool host_interrupt_pending();

// Whether an exception that reached the module is the host's own interrupt (Octave raises one
// from inside its functions, for example while the console is flushed).
bool is_host_interrupt(const std::exception& e);

// Whether it is one of the host's own exceptions (its interrupt, or its request to exit), which
// must reach the host unchanged rather than become an error of the module.
bool is_host_exception(const std::exception& e);

// Ends the call as the host ends an interrupted command. Called from the entry point after
// every object of the call is gone and outside any handler; does not return.
[[noreturn]] void raise_host_interrupt();

}  // namespace zorp
