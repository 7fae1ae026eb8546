// Replaces the global allocation functions of a test program so that a test can make one
// chosen allocation fail (see failing_new.hpp). In a separate file so that no allocation is
// inlined next to its matching release.
#include "tests/support/failing_new.hpp"

#include <cstdlib>
#include <new>

namespace zorp_test {
std::atomic<long> gAllocationsLeft{-1};
}  // namespace zorp_test

namespace {

bool allocationFails() {
  return zorp_test::gAllocationsLeft.load(std::memory_order_relaxed) >= 0 && zorp_test::gAllocationsLeft.fetch_sub(1) == 0;
}

}  // namespace

void* operator new(std::size_t size) {
  if (allocationFails()) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// Over-aligned types (a thread team, for one) come through these.
void* operator new(std::size_t size, std::align_val_t align) {
  if (allocationFails()) throw std::bad_alloc();
  const std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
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
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
