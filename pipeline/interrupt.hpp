#pragma once

namespace zorp {

// The user's request to stop a call (Ctrl-C). It is deliberately not a std::exception: no
// handler for run-time failures may catch it and carry on, or turn it into an error message.
// The module's entry point ends the call the way the host ends an interrupted command.
struct Interrupted {};

// The host's question "has the user asked to stop?". Asked only on the thread that installed
// it (the thread of the host's call); must be cheap, it is asked often.
using InterruptQuery = bool (*)();

// Installs a query for the lifetime of the object (one call of the module) and clears the
// latch. Without an installed query nothing is ever interrupted (tests, benchmarks).
class InterruptScope {
 public:
  explicit InterruptScope(InterruptQuery query);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// True once an interrupt was seen. On the installing thread this asks the host and latches a
// yes; on any other thread (workers of a parallel loop) it only reads the latch, so workers can
// skip their remaining work while the calling thread notices the request.
bool interrupt_requested();

// Latches an interrupt that arrived by another road (the host's console call noticed it).
void note_interrupt();

// Throws Interrupted when interrupt_requested() is true. For the calling thread only: between
// tiles, between stages and between slabs of the long host loops.
void check_interrupt();

}  // namespace zorp
