#pragma once

// What the pipeline's sixteen-wide loops share: whether the processor runs them, and the mask of
// a vector's first lanes. The loops themselves are compiled for AVX-512 by a target attribute and
// called only where has_avx512() says so; every other processor takes the plain loops, which give
// the same bits.

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZORP_VECTOR512 1
#endif

namespace zorp {

// Whether the sixteen-wide loops may run where the processor has them; tests clear it to check
// the plain loops on such a processor too.
inline std::atomic<bool>& vector512_allowed() {
  static std::atomic<bool> allowed{true};
  return allowed;
}

inline bool has_avx512() {
#if defined(ZORP_VECTOR512)
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes && vector512_allowed().load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// For tests: false makes every caller take the plain loops until it is set true again.
inline void set_vector512_for_testing(bool allowed) { vector512_allowed().store(allowed); }

#if defined(ZORP_VECTOR512)
// The first min(n, 16) lanes; none for n <= 0.
__attribute__((target("avx512f"))) inline __mmask16 first_lanes(int64_t n) {
  return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1u);
}
#endif

}  // namespace zorp
