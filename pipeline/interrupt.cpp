/*
 * Holds one process-wide interrupt query and a latch. The scope installs the query and records its
 * thread. interrupt_requested asks the query only on that thread and latches a yes so every thread
 * sees it, and check_interrupt turns that into a throw of Interrupted.
 */
#include "pipeline/interrupt.hpp"

#include <atomic>
#include <thread>

namespace zorp {
namespace {

std::atomic<InterruptQuery> g_query{nullptr};
std::atomic<bool> g_latched{false};
std::thread::id g_owner;

}  // namespace

InterruptScope::InterruptScope(InterruptQuery query) {
  g_owner = std::this_thread::get_id();
  g_latched.store(false);
  g_query.store(query);
}

InterruptScope::~InterruptScope() {
  g_query.store(nullptr);
  g_latched.store(false);
}

// A latched yes answers any thread without asking the host again.
bool interrupt_requested() {
  if (g_latched.load(std::memory_order_relaxed)) return true;
  const InterruptQuery query = g_query.load(std::memory_order_relaxed);
  if (query == nullptr || std::this_thread::get_id() != g_owner) return false;
  if (!query()) return false;
  g_latched.store(true);
  return true;
}

void note_interrupt() { g_latched.store(true); }

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted{};
}

}  // namespace zorp
