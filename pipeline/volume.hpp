#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace zorp {

// Asks for transparent huge pages over a large buffer (fewer, cheaper page faults when it is
// first touched). Advice only: where the kernel says no, the buffer keeps small pages.
void advise_huge_pages(void* data, size_t bytes);

// Blocks of this size and more (the accumulator, the weight sum, the working volumes) are not
// given back to the system when their buffer lets them go: they wait, mapped, for the next
// buffer of about their size, so that the next fold or call does not fault their pages in
// again (a gigabyte's first touch costs a few hundred milliseconds on a virtual machine).
constexpr size_t kKeptBlockBytes = size_t{32} << 20;

// A block of at least `bytes` bytes, its content unspecified: an idle block of between `bytes`
// and twice that, else a fresh one (advised huge pages), made after the idle blocks smaller
// than `bytes` are given back. Throws std::bad_alloc when the memory cannot be had.
void* take_large_block(size_t bytes);
// Makes a block from take_large_block idle.
void give_large_block(void* data) noexcept;
// Gives every idle block back to the system (blocks that buffers hold are not affected).
void release_idle_blocks();
// The bytes of the idle blocks.
size_t idle_block_bytes();
// For tests: every large block handed out is first filled with this byte (0 turns the filling
// off), so that storage read before it is written shows in the results.
void set_block_fill_for_testing(unsigned char value);

// An allocator whose resize leaves new floats uninitialised, so that large buffers can be
// zeroed (and their pages first touched) on all cores by fill_zero instead of serially, or left
// unzeroed where every value is written before it is read. Large buffers get huge pages, and
// blocks from kKeptBlockBytes on come from (and go back to) the idle blocks above.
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
    if (n >= kKeptBlockBytes / sizeof(T) && n <= max_elements()) return static_cast<T*>(take_large_block(n * sizeof(T)));
    T* p = std::allocator<T>::allocate(n);
    advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) {
    if (n >= kKeptBlockBytes / sizeof(T) && n <= max_elements()) {
      give_large_block(p);
    } else {
      std::allocator<T>::deallocate(p, n);
    }
  }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

 private:
  static constexpr size_t max_elements() { return ~size_t{0} / sizeof(T); }
};

// Sample storage of volumes and large work buffers.
using FloatBuffer = std::vector<float, UninitAllocator<float>>;

// The product of extents as an element count. Throws std::runtime_error naming the extents
// when one is negative or the product does not fit in 64 bits, so that no allocation is ever
// sized by an overflowed product.
int64_t checked_count(int64_t a, int64_t b, int64_t c, int64_t d = 1);

// Makes `buffer` hold exactly `count` values whose content is left to the caller, every one of
// which it then writes. A buffer whose storage is too small gives it back first, so that the old
// and the new storage are never held together.
void size_unfilled(FloatBuffer& buffer, int64_t count);

// Zeros written in chunks, between which an interrupt is seen: filling gigabytes takes seconds
// while the pages are first touched. For fill_zero and for loops on other threads.
struct ZeroChunks {
  static constexpr int64_t kChunk = int64_t{1} << 16;
  float* data;
  int64_t count;
  int64_t chunks() const { return (count + kChunk - 1) / kChunk; }
  // Below a few pages threads cost more than they save.
  bool parallel() const { return chunks() > 16; }
  // Zeros chunks [first, end), up to an interrupt (the caller then calls check_interrupt).
  void write(int64_t first, int64_t end) const;
};

// Makes `buffer` hold exactly `count` zeros, filled on all cores (a fresh allocation's pages
// are then first touched in parallel, which on large buffers is several times faster).
void fill_zero(FloatBuffer& buffer, int64_t count);

// Releases a buffer's memory now rather than when its owner goes out of scope.
template <typename T, typename A>
void release(std::vector<T, A>& v) {
  std::vector<T, A>().swap(v);
}

// Row (z, y), of n values, of a grid holding the box [lo, hi): `background` everywhere the box
// does not cover. Answers whether the box crosses the row (its values [lo[2], hi[2]) are then
// left to the caller).
template <typename T>
bool fill_around_box(T* row, int64_t z, int64_t y, int64_t n, const int64_t lo[3], const int64_t hi[3],
                     T background) {
  if (hi[2] <= lo[2] || z < lo[0] || z >= hi[0] || y < lo[1] || y >= hi[1]) {
    std::fill(row, row + n, background);
    return false;
  }
  std::fill(row, row + lo[2], background);
  std::fill(row + hi[2], row + n, background);
  return true;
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
