#pragma once

#include <exception>

namespace zorp {

// The host's interrupt (Ctrl-C) behind one small interface; the code below mex/ sees only the
// plain query of pipeline/interrupt.hpp.

// Whether the user has asked the host to stop the running command. Cheap; calling thread only.
bool host_interrupt_pending();

// Whether an exception that reached the module is one of the host's own (its interrupt, or its
// request to exit; Octave raises them from inside its functions, for example while the console
// is flushed), which must reach the host unchanged rather than become an error of the module.
bool is_host_exception(const std::exception& e);

// Keeps one of the host's own exceptions that arrived where the module may not throw (the
// console), so that the entry point can pass it on once the call has stopped; and takes it back.
void hold_host_exception(std::exception_ptr e);
std::exception_ptr take_held_host_exception();

// Ends the call as the host ends an interrupted command. Called from the entry point after
// every object of the call is gone and outside any handler; does not return.
[[noreturn]] void raise_host_interrupt();

}  // namespace zorp
