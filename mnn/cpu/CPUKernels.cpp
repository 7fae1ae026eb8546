// The kernel tables: CPUKernelsBody.inl compiled once per instruction set, each copy inside a
// target region (so the rest of the program keeps the baseline instruction set), and the choice
// of table by what the processor reports at run time.
#include "mnn/cpu/CPUKernels.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set to 1 only on x86 builds. It gates the AVX2 and AVX-512 namespaces and their cases in
// supported and tableOf, so other builds compile and pick only the portable table.
#define ZORP_KERNELS_X86 1
#else
#define ZORP_KERNELS_X86 0
#endif

namespace MNN {
namespace kernels {

// Each Isa's stream() stores a whole vector at an address aligned to the vector's size past the
// caches (where the set has such a store); streamFence() orders those stores before later ones.

// Portable: the compiler's own vectors of four floats (SSE2 on x86-64), multiply then add.
namespace portable {
struct Isa {
  // This is a GCC/Clang vector-extension type of 16 bytes holding four floats. The +, - and *
  // below act lane by lane.
  typedef float V __attribute__((vector_size(16)));
  static constexpr int W = 4;
  static constexpr int kRows = 4;
  static constexpr Level kLevel = Level::Portable;
  static constexpr const char* kName = "portable";
  static V zero() { return V{0.0f, 0.0f, 0.0f, 0.0f}; }
  static V set1(float x) { return V{x, x, x, x}; }
  static V load(const float* p) {
    V v;
    // memcpy lets p be any float address, with no 16-byte alignment required.
    std::memcpy(&v, p, sizeof(v));
    return v;
  }
  static V loadPartial(const float* p, int n) {
    V v = zero();
    // Lanes n..3 keep zero() and only n floats are read, so n must be 0..4. A tail row can then be
    // loaded without reading past its end.
    std::memcpy(&v, p, static_cast<size_t>(n) * sizeof(float));
    return v;
  }
  static void store(float* p, V v) { std::memcpy(p, &v, sizeof(v)); }
  // No streaming store exists here, so streamFence has nothing to order.
  static void stream(float* p, V v) { store(p, v); }
  static void streamFence() {}
  static void storePartial(float* p, V v, int n) { std::memcpy(p, &v, static_cast<size_t>(n) * sizeof(float)); }
  static V add(V a, V b) { return a + b; }
  static V mul(V a, V b) { return a * b; }
  static V max(V a, V b) {
    V y;
    // When a[i] is not greater than b[i] (equal, or either is NaN), b[i] is taken.
    for (int i = 0; i < W; ++i) y[i] = a[i] > b[i] ? a[i] : b[i];
    return y;
  }
  static V sub(V a, V b) { return a - b; }
  static V fmadd(V a, V b, V c) { return a * b + c; }
  static V leaky(V x, V slope) {
    V y;
    // Zero and NaN fall to the slope branch. For example, x = -2 with slope 0.1 gives -0.2.
    for (int i = 0; i < W; ++i) y[i] = x[i] > 0.0f ? x[i] : x[i] * slope[i];
    return y;
  }
};
#include "mnn/cpu/CPUKernelsBody.inl"
}  // namespace portable

#if ZORP_KERNELS_X86

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {
struct Isa {
  using V = __m256;
  static constexpr int W = 8;
  static constexpr int kRows = 6;
  static constexpr Level kLevel = Level::Avx2;
  static constexpr const char* kName = "avx2";
  static __m256i mask(int n) {
    // Lane i is all ones when n > i. For example, n = 3 enables lanes 0, 1 and 2, so the masked
    // load and store touch only the first n floats.
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lanes);
  }
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V loadPartial(const float* p, int n) { return _mm256_maskload_ps(p, mask(n)); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  // _mm256_stream_ps needs p aligned to 32 bytes, unlike store.
  static void stream(float* p, V v) { _mm256_stream_ps(p, v); }
  static void streamFence() { _mm_sfence(); }
  static void storePartial(float* p, V v, int n) { _mm256_maskstore_ps(p, mask(n), v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V leaky(V x, V slope) {
    // The ordered compare is false for NaN and zero, so those lanes take x * slope and the
    // positive lanes keep x.
    return _mm256_blendv_ps(_mm256_mul_ps(x, slope), x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
  }
};
#include "mnn/cpu/CPUKernelsBody.inl"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,avx512f,avx512vl,avx512dq,avx512bw"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512vl,avx512dq,avx512bw")
#endif
namespace avx512 {
struct Isa {
  using V = __m512;
  static constexpr int W = 16;
  static constexpr int kRows = 14;
  static constexpr Level kLevel = Level::Avx512;
  static constexpr const char* kName = "avx512";
  // The result has the low n bits set, for n from 0 to 16. For example, n = 5 gives bits 0-4, and
  // n = 16 gives 0xFFFF because the shift is done in 32-bit unsigned.
  static __mmask16 mask(int n) { return static_cast<__mmask16>((1u << n) - 1u); }
  static V zero() { return _mm512_setzero_ps(); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  // The maskz form zeroes the lanes outside the mask, matching the portable loadPartial.
  static V loadPartial(const float* p, int n) { return _mm512_maskz_loadu_ps(mask(n), p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static void stream(float* p, V v) { _mm512_stream_ps(p, v); }
  static void streamFence() { _mm_sfence(); }
  static void storePartial(float* p, V v, int n) { _mm512_mask_storeu_ps(p, mask(n), v); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  // The masked form: the plain one's undefined pass-through trips GCC's uninitialised-use warning.
  static V max(V a, V b) { return _mm512_mask_max_ps(a, 0xFFFF, a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V leaky(V x, V slope) {
    const __mmask16 positive = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ);
    // Where the bit is set, the blend takes x, and otherwise x * slope.
    return _mm512_mask_blend_ps(positive, _mm512_mul_ps(x, slope), x);
  }
};
#include "mnn/cpu/CPUKernelsBody.inl"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // ZORP_KERNELS_X86

namespace {

// This checks what the processor reports through __builtin_cpu_supports. Avx512 also requires
// Avx2, since its region is compiled with avx2 and fma as well.
bool supported(Level level) {
  switch (level) {
    case Level::Portable:
      return true;
#if ZORP_KERNELS_X86
    case Level::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Level::Avx512:
      return supported(Level::Avx2) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
#endif
    // On non-x86 builds, Avx2 and Avx512 land here and report unsupported.
    default:
      return false;
  }
}

// This does no support check of its own, so callers check first: tableFor through supported, and
// table through bestLevel. Any level without a case maps to the portable table.
const Table* tableOf(Level level) {
  switch (level) {
#if ZORP_KERNELS_X86
    case Level::Avx512:
      return &avx512::kTable;
    case Level::Avx2:
      return &avx2::kTable;
#endif
    default:
      return &portable::kTable;
  }
}

// This stays null until useLevel succeeds. It is atomic so that useLevel's store and table()'s
// load in other threads do not race.
std::atomic<const Table*> gForced{nullptr};

}  // namespace

const Table* tableFor(Level level) { return supported(level) ? tableOf(level) : nullptr; }

Level bestLevel() {
  // Levels are tried widest first. Portable is the fallback because it always runs.
  for (Level level : {Level::Avx512, Level::Avx2}) {
    if (supported(level)) return level;
  }
  return Level::Portable;
}

const Table& table() {
  // A forced table takes precedence over the detected one.
  const Table* forced = gForced.load();
  if (forced != nullptr) return *forced;
  // The function-local static makes bestLevel run once, on the first call that finds no forced
  // table, with thread-safe initialisation.
  static const Table* const best = tableOf(bestLevel());
  return *best;
}

bool useLevel(Level level) {
  const Table* t = tableFor(level);
  // An unsupported level leaves the forced table unchanged.
  if (t == nullptr) return false;
  gForced.store(t);
  return true;
}

// This equals the floats packPanels writes, because its panels together span exactly paddedWidth
// columns.
int64_t packedSize(int K, int n, int lanes) { return static_cast<int64_t>(K) * paddedWidth(n, lanes); }

void packPanels(const float* B, int K, int n, int64_t ldb, int lanes, float* dst) {
  const int width = paddedWidth(n, lanes);
  int n0 = 0;
  while (n0 < width) {
    // A panel is 2 * lanes wide while that much remains, and lanes wide otherwise. For example,
    // lanes 8 and n 20 give width 24: one panel of 16, then one of 8.
    const int panel = width - n0 >= 2 * lanes ? 2 * lanes : lanes;
    for (int k = 0; k < K; ++k) {
      for (int j = 0; j < panel; ++j) {
        const int col = n0 + j;
        *dst++ = col < n ? B[k * ldb + col] : 0.0f;
      }
    }
    // The loop ends exactly at width, because width is a multiple of lanes and no panel exceeds
    // what remains.
    n0 += panel;
  }
}

}  // namespace kernels
}  // namespace MNN
