// Large host blocks for session storage. A fresh block asks the kernel for transparent huge pages
// and is first touched on all of the session's threads, instead of page by page by whichever
// kernel writes it first. A block that a session gives back stays in a process-wide pool, so the
// next session of about the same size (the next fold of an ensemble, the next call) gets pages
// that are already mapped; the owner of the process decides when the pool is emptied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mnn/core/ThreadTeam.hpp"

namespace MNN {

struct HostBlock {
  uint8_t* data = nullptr;
  size_t bytes = 0;  // usable bytes (at least what was asked for)
};

class HostMemoryPool {
 public:
  // A block of at least `bytes` bytes, 64-byte aligned, its content unspecified: a pooled block of
  // between `bytes` and twice that, else a fresh one touched on the threads of `team` (on the
  // calling thread when it is null). Free blocks that do not fit are given back to the system
  // before a fresh block is made, unless `keepIdle`: a session's small blocks, asked for before
  // its large ones, leave those for the large requests to take or give back. Null data when the
  // memory cannot be had.
  static HostBlock acquire(size_t bytes, ThreadTeam* team, bool keepIdle = false);
  // Puts a block back into the pool (a null block is ignored); where the pool's list cannot grow,
  // gives it back to the system instead. Never throws: destructors call it.
  static void release(HostBlock block) noexcept;
  // Gives every pooled block back to the system; blocks that sessions hold are not affected.
  static void trim();
  // Bytes of the pooled blocks that no session holds.
  static size_t idleBytes();
  // For tests: every block handed out is first filled with this byte (0 turns the filling off),
  // so that storage read before it is written shows in the results.
  static void setFillForTesting(uint8_t value);
};

}  // namespace MNN
