#include "pipeline/volume.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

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

void fill_zero(FloatBuffer& buffer, int64_t count) {
  const size_t n = static_cast<size_t>(count);
  if (buffer.capacity() < n) release(buffer);
  buffer.resize(n);
  // Below a few pages threads cost more than they save.
  constexpr int64_t kChunk = int64_t{1} << 16;
  const int64_t chunks = (count + kChunk - 1) / kChunk;
  float* data = buffer.data();
#pragma omp parallel for schedule(static) if (chunks > 16)
  for (int64_t k = 0; k < chunks; ++k) {
    // Filling gigabytes takes seconds while the pages are first touched.
    if (interrupt_requested()) continue;
    const int64_t first = k * kChunk;
    const int64_t len = std::min(kChunk, count - first);
    std::memset(data + first, 0, static_cast<size_t>(len) * sizeof(float));
  }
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
