#include "pipeline/volume.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/interrupt.hpp"

namespace zorp {

int64_t checked_count(int64_t a, int64_t b, int64_t c, int64_t d) {
  const int64_t f[4] = {a, b, c, d};
  int64_t n = 1;
  bool ok = true;
  for (int64_t v : f) {
    if (v < 0 || __builtin_mul_overflow(n, v, &n)) ok = false;
  }
  if (!ok) {
    std::string dims = std::to_string(a) + "x" + std::to_string(b) + "x" + std::to_string(c);
    if (d != 1) dims = std::to_string(d) + "x" + dims;
    throw std::runtime_error("volume of " + dims + " samples is too large");
  }
  return n;
}

void advise_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  // Below a few huge pages the advice is not worth a system call.
  if (bytes < 4 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / kHugePage * kHugePage;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

struct Block {
  void* data;
  size_t bytes;
};

// The large blocks: those that buffers hold, and the idle ones.
struct Blocks {
  std::mutex lock;
  std::vector<Block> held;
  std::vector<Block> idle;
  ~Blocks() {
    for (const Block& b : idle) ::operator delete(b.data);
  }
};

Blocks& blocks() {
  static Blocks b;
  return b;
}

std::atomic<unsigned> g_block_fill{0};

}  // namespace

void* take_large_block(size_t bytes) {
  Blocks& b = blocks();
  void* data = nullptr;
  size_t size = bytes;
  std::vector<Block> surplus;
  {
    std::lock_guard<std::mutex> guard(b.lock);
    // The smallest idle block that fits without holding more than twice what is asked for.
    auto best = b.idle.end();
    for (auto it = b.idle.begin(); it != b.idle.end(); ++it) {
      if (it->bytes >= bytes && it->bytes / 2 <= bytes && (best == b.idle.end() || it->bytes < best->bytes)) best = it;
    }
    if (best != b.idle.end()) {
      b.held.push_back(*best);
      data = best->data;
      size = best->bytes;
      b.idle.erase(best);
    } else {
      // Idle blocks too small for this request are given back before a fresh block is made;
      // larger ones wait for the larger buffers that follow (a call's accumulator after its
      // working volume), within the memory the call was checked to have.
      auto small = std::partition(b.idle.begin(), b.idle.end(), [&](const Block& k) { return k.bytes >= bytes; });
      surplus.assign(small, b.idle.end());
      b.idle.erase(small, b.idle.end());
    }
  }
  for (const Block& s : surplus) ::operator delete(s.data);
  if (data == nullptr) {
    data = ::operator new(bytes);
    advise_huge_pages(data, bytes);
    try {
      std::lock_guard<std::mutex> guard(b.lock);
      b.held.push_back(Block{data, bytes});
    } catch (...) {
      ::operator delete(data);
      throw;
    }
  }
  const unsigned fill = g_block_fill.load();
  if (fill != 0) std::memset(data, static_cast<int>(fill), size);
  return data;
}

void give_large_block(void* data) noexcept {
  if (data == nullptr) return;
  Blocks& b = blocks();
  std::lock_guard<std::mutex> guard(b.lock);
  for (auto it = b.held.begin(); it != b.held.end(); ++it) {
    if (it->data == data) {
      const Block block = *it;
      b.held.erase(it);
      // Called from destructors: where the list cannot grow, the block goes back to the system.
      try {
        b.idle.push_back(block);
      } catch (...) {
        ::operator delete(block.data);
      }
      return;
    }
  }
  ::operator delete(data);  // not a block of ours: never happens, but nothing leaks
}

void release_idle_blocks() {
  std::vector<Block> idle;
  {
    Blocks& b = blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    idle.swap(b.idle);
  }
  for (const Block& s : idle) ::operator delete(s.data);
}

size_t idle_block_bytes() {
  Blocks& b = blocks();
  std::lock_guard<std::mutex> guard(b.lock);
  size_t total = 0;
  for (const Block& s : b.idle) total += s.bytes;
  return total;
}

void set_block_fill_for_testing(unsigned char value) { g_block_fill.store(value); }

void size_unfilled(FloatBuffer& buffer, int64_t count) {
  const size_t n = static_cast<size_t>(count);
  if (buffer.capacity() < n) release(buffer);
  buffer.resize(n);
}

void ZeroChunks::write(int64_t first, int64_t end) const {
  for (int64_t k = first; k < end && !interrupt_requested(); ++k) {
    const int64_t len = std::min(kChunk, count - k * kChunk);
    std::memset(data + k * kChunk, 0, static_cast<size_t>(len) * sizeof(float));
  }
}

void fill_zero(FloatBuffer& buffer, int64_t count) {
  size_unfilled(buffer, count);
  const ZeroChunks zeros{buffer.data(), count};
  const int64_t chunks = zeros.chunks();
#pragma omp parallel for schedule(static) if (zeros.parallel())
  for (int64_t k = 0; k < chunks; ++k) zeros.write(k, k + 1);
  check_interrupt();
}

void Volume::reset(int64_t z, int64_t y, int64_t x) {
  const int64_t n = checked_count(z, y, x);
  fill_zero(samples, n);
  nz = z;
  ny = y;
  nx = x;
}

}  // namespace zorp
