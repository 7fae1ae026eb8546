#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace zorp {

// Asks for transparent huge pages over a large buffer (fewer, cheaper page faults when it is
// first touched). Advice only: where the kernel says no, the buffer keeps small pages.
void advise_huge_pages(void* data, size_t bytes);

// An allocator whose resize leaves new floats uninitialised, so that large buffers can be
// zeroed (and their pages first touched) on all cores by fill_zero instead of serially, or left
// unzeroed where every value is written before it is read. Large buffers get huge pages.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>::allocate(n);
    advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Sample storage of volumes and large work buffers.
using FloatBuffer = std::vector<float, UninitAllocator<float>>;

// The product of extents as an element count. Throws std::runtime_error naming the extents
// when one is negative or the product does not fit in 64 bits, so that no allocation is ever
// sized by an overflowed product.
int64_t checked_count(int64_t a, int64_t b, int64_t c, int64_t d = 1);

// Makes `buffer` hold exactly `count` zeros, filled on all cores (a fresh allocation's pages
// are then first touched in parallel, which on large buffers is several times faster).
void fill_zero(FloatBuffer& buffer, int64_t count);

// Releases a buffer's memory now rather than when its owner goes out of scope.
template <typename T, typename A>
void release(std::vector<T, A>& v) {
  std::vector<T, A>().swap(v);
}

// A single-precision image on a regular grid: sample (z, y, x) at (z*ny + y)*nx + x, x (world x)
// fastest. The record owns its samples.
struct Volume {
  FloatBuffer samples;
  int64_t nz = 0;
  int64_t ny = 0;
  int64_t nx = 0;

  // Sets the extents and makes the samples exactly nz*ny*nx zeros, whatever they held before.
  void reset(int64_t z, int64_t y, int64_t x);
};

// Class-major scores over a grid: sample (c, z, y, x) at ((c*nz + z)*ny + y)*nx + x.
struct ClassVolume {
  FloatBuffer samples;
  int64_t nc = 0;
  int64_t nz = 0;
  int64_t ny = 0;
  int64_t nx = 0;
};

}  // namespace zorp
