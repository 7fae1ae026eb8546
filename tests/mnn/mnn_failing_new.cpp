// Replaces the global allocation functions of a test program so that a test can make one
// chosen allocation fail: gAllocationsLeft counts allocations down while it is at least zero,
// and the allocation that finds it at zero throws std::bad_alloc. In a separate file so that
// no allocation is inlined next to its matching release.
#include <atomic>
#include <cstdlib>
#include <new>

namespace zorp_test {
std::atomic<long> gAllocationsLeft{-1};
}  // namespace zorp_test

void* operator new(std::size_t size) {
  if (zorp_test::gAllocationsLeft.load(std::memory_order_relaxed) >= 0 && zorp_test::gAllocationsLeft.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
