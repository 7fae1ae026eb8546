#pragma once

#include <atomic>

// Allocation failure on demand, in a test program that compiles failing_new.cpp: while
// gAllocationsLeft is at or above zero, every allocation counts it down, and the allocation that
// finds it at zero throws std::bad_alloc.
namespace zorp_test {

extern std::atomic<long> gAllocationsLeft;

// For its span, the next `before` allocations succeed and the one after them fails.
class FailingAllocation {
 public:
  explicit FailingAllocation(long before) { gAllocationsLeft.store(before); }
  ~FailingAllocation() { gAllocationsLeft.store(-1); }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace zorp_test
