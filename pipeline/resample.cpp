#include "pipeline/resample.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "pipeline/interrupt.hpp"
#include "pipeline/vector512.hpp"

namespace zorp {

namespace {

// A pass runs on OpenMP threads only when it interpolates more lines than this; smaller passes
// cost less than waking the team.
constexpr int64_t kParallelLines = 4096;

// Output index i of m over an input axis of n samples: centre x = (i + 0.5)*n/m - 0.5 in input
// indices, c = floor(x) and the fraction t = x - c.
inline void map_index(int64_t i, double ratio, int64_t& c, float& t) {
  const double x = (static_cast<double>(i) + 0.5) * ratio - 0.5;
  c = static_cast<int64_t>(std::floor(x));
  t = static_cast<float>(x - static_cast<double>(c));
}

inline int64_t clamp_index(int64_t k, int64_t n) { return k < 0 ? 0 : (k >= n ? n - 1 : k); }

// Cubic convolution with a = -0.5; the order of the operations is part of the result.
inline float catmull_rom(float p0, float p1, float p2, float p3, float t) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  const float a = ((2.0f * p0 - 5.0f * p1) + 4.0f * p2) - p3;
  const float b = (p2 - p0) * t + 2.0f * p1;
  const float c = ((3.0f * p1 - p0) - 3.0f * p2) + p3;
  return ((a * t2 + b) + c * t3) * 0.5f;
}

void check_input(const Volume& in) {
  const int64_t n = checked_count(in.nz, in.ny, in.nx);
  if (static_cast<uint64_t>(n) != in.samples.size()) {
    throw std::runtime_error("resampling: volume of " + std::to_string(in.nz) + "x" +
                             std::to_string(in.ny) + "x" + std::to_string(in.nx) + " holds " +
                             std::to_string(in.samples.size()) + " samples");
  }
}

// Gives fresh storage its pages on all threads at once. A new buffer otherwise takes one page
// fault per page on the thread that first writes it, and a new volume's zero-fill runs on one
// thread: for a working grid of a hundred megabytes that costs more than the interpolation on
// all cores. Where the request is not available, the pages come in on first write as usual.
void prefault(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const uintptr_t page = static_cast<uintptr_t>(page_size);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (end <= begin) return;
#pragma omp parallel
  {
    const uintptr_t pages = (end - begin) / page;
    const uintptr_t parts = static_cast<uintptr_t>(omp_get_num_threads());
    const uintptr_t part = static_cast<uintptr_t>(omp_get_thread_num());
    const uintptr_t first = begin + pages * part / parts * page;
    const uintptr_t last = begin + pages * (part + 1) / parts * page;
    if (last > first) {
      // Advice only: a failure leaves the pages to be faulted in on first write.
      madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
  }
#else
  (void)data;
  (void)bytes;
#endif
}

// The result volume of a resampling, of the target extents. Its pages are brought in on all
// threads when the pass that writes it, over lines_a * lines_b lines, runs in parallel. The
// samples are left as they are when the pass writes every one of them (`written`), and are
// zeros otherwise.
Volume result_volume(int64_t zo, int64_t yo, int64_t xo, int64_t lines_a, int64_t lines_b,
                     bool written) {
  Volume out;
  const int64_t count = checked_count(zo, yo, xo);
  if (count > 0 && lines_a * lines_b > kParallelLines) {
    out.samples.reserve(static_cast<size_t>(count));
    prefault(out.samples.data(), static_cast<size_t>(count) * sizeof(float));
  }
  if (written) {
    out.samples.resize(static_cast<size_t>(count));  // reserved storage, not initialised
    out.nz = zo;
    out.ny = yo;
    out.nx = xo;
  } else {
    out.reset(zo, yo, xo);  // fills the reserved storage, no new allocation
  }
  return out;
}

// Scratch for an intermediate of a pass. Every sample is written by its pass, so it starts
// uninitialised, and the pass's threads touch its pages first (huge pages where the kernel
// grants them: a hundred megabytes of small pages cost more in faults than the pass).
FloatBuffer scratch(int64_t z, int64_t y, int64_t x) {
  FloatBuffer buffer;
  buffer.resize(static_cast<size_t>(checked_count(z, y, x)));
  return buffer;
}

// The same four-sample combination, lane by lane, each lane with its own fraction.
inline void combine_taps(const float* __restrict p0, const float* __restrict p1,
                         const float* __restrict p2, const float* __restrict p3,
                         const float* __restrict t, float* __restrict o, int64_t n) {
  for (int64_t x = 0; x < n; ++x) o[x] = catmull_rom(p0[x], p1[x], p2[x], p3[x], t[x]);
}

// Along X: out (zi, yi, xo) from in (zi, yi, xi). Each row first gathers its four taps per
// output sample into contiguous buffers, so that the arithmetic runs on whole vectors.
void resample_pass_x(const float* in, int64_t zi, int64_t yi, int64_t xi, const AxisTaps& tx,
                     float* out, int64_t xo) {
  const int64_t* i0 = tx.i0.data();
  const int64_t* i1 = tx.i1.data();
  const int64_t* i2 = tx.i2.data();
  const int64_t* i3 = tx.i3.data();
  const float* t = tx.t.data();
  // Four gathered rows per thread, allocated here: nothing may throw inside the parallel region.
  std::vector<float> gathered(static_cast<size_t>(omp_get_max_threads()) * 4 *
                              static_cast<size_t>(xo));
#pragma omp parallel if (zi * yi > kParallelLines)
  {
    float* p0 = gathered.data() + static_cast<size_t>(omp_get_thread_num()) * 4 *
                                      static_cast<size_t>(xo);
    float* p1 = p0 + xo;
    float* p2 = p1 + xo;
    float* p3 = p2 + xo;
#pragma omp for schedule(static)
    for (int64_t z = 0; z < zi; ++z) {
      if (interrupt_requested()) continue;
      for (int64_t y = 0; y < yi; ++y) {
        const float* row = in + (z * yi + y) * xi;
        for (int64_t x = 0; x < xo; ++x) {
          p0[x] = row[i0[x]];
          p1[x] = row[i1[x]];
          p2[x] = row[i2[x]];
          p3[x] = row[i3[x]];
        }
        combine_taps(p0, p1, p2, p3, t, out + (z * yi + y) * xo, xo);
      }
    }
  }
}

// The same four-row combination over n samples with one fraction, for passes Y and Z.
inline void combine_rows(const float* __restrict r0, const float* __restrict r1,
                         const float* __restrict r2, const float* __restrict r3, float t,
                         float* __restrict o, int64_t n) {
  for (int64_t x = 0; x < n; ++x) o[x] = catmull_rom(r0[x], r1[x], r2[x], r3[x], t);
}

// Along Y: out (zi, yo, xo) from in (zi, yi, xo).
void resample_pass_y(const float* in, int64_t zi, int64_t yi, int64_t xo, const AxisTaps& ty,
                     float* out, int64_t yo) {
#pragma omp parallel for schedule(static) if (zi * xo > kParallelLines)
  for (int64_t z = 0; z < zi; ++z) {
    if (interrupt_requested()) continue;
    const float* slab = in + z * yi * xo;
    for (int64_t y = 0; y < yo; ++y) {
      const size_t u = static_cast<size_t>(y);
      combine_rows(slab + ty.i0[u] * xo, slab + ty.i1[u] * xo, slab + ty.i2[u] * xo,
                   slab + ty.i3[u] * xo, ty.t[u], out + (z * yo + y) * xo, xo);
    }
  }
}

// Along Z: out (zo, yo, xo) from in (zi, yo, xo).
void resample_pass_z(const float* in, int64_t yo, int64_t xo, const AxisTaps& tz, float* out,
                     int64_t zo) {
  const int64_t plane = yo * xo;
#pragma omp parallel for schedule(static) if (plane > kParallelLines)
  for (int64_t z = 0; z < zo; ++z) {
    if (interrupt_requested()) continue;
    const size_t u = static_cast<size_t>(z);
    combine_rows(in + tz.i0[u] * plane, in + tz.i1[u] * plane, in + tz.i2[u] * plane,
                 in + tz.i3[u] * plane, tz.t[u], out + z * plane, plane);
  }
}

void resample_linear_pass(const float* in, const LinearTaps& taps, float* out) {
  const int64_t zo = taps.out[0], yo = taps.out[1], xo = taps.out[2];
#pragma omp parallel for schedule(static) if (zo * yo > kParallelLines)
  for (int64_t z = 0; z < zo; ++z) {
    if (interrupt_requested()) continue;
    for (int64_t y = 0; y < yo; ++y) linear_row(in, taps, z, y, out + (z * yo + y) * xo);
  }
}

}  // namespace

AxisTaps axis_taps(int64_t out_extent, int64_t in_extent) {
  AxisTaps taps;
  if (out_extent <= 0) return taps;
  if (in_extent <= 0) throw std::runtime_error("cannot resample an axis without samples");
  const size_t count = static_cast<size_t>(out_extent);
  taps.i0.resize(count);
  taps.i1.resize(count);
  taps.i2.resize(count);
  taps.i3.resize(count);
  taps.t.resize(count);
  const double ratio = static_cast<double>(in_extent) / static_cast<double>(out_extent);
  for (int64_t i = 0; i < out_extent; ++i) {
    int64_t c = 0;
    float t = 0.0f;
    map_index(i, ratio, c, t);
    const size_t u = static_cast<size_t>(i);
    taps.i0[u] = clamp_index(c - 1, in_extent);
    taps.i1[u] = clamp_index(c, in_extent);
    taps.i2[u] = clamp_index(c + 1, in_extent);
    taps.i3[u] = clamp_index(c + 2, in_extent);
    taps.t[u] = t;
  }
  return taps;
}

LinearTaps linear_taps(int64_t zi, int64_t yi, int64_t xi, int64_t zo, int64_t yo, int64_t xo) {
  LinearTaps taps;
  taps.in[0] = zi;
  taps.in[1] = yi;
  taps.in[2] = xi;
  taps.out[0] = zo;
  taps.out[1] = yo;
  taps.out[2] = xo;
  taps.z = axis_taps(zo, zi);
  taps.y = axis_taps(yo, yi);
  taps.x = axis_taps(xo, xi);
  // Sixteen outputs whose taps lie within 32 consecutive inputs are one chunk of a vector row
  // (two vectors of inputs, each lane's pair picked by a permutation); taps are clamped, so they
  // never leave the row.
  const int64_t chunks = (xo + 15) / 16;
  taps.x_base.assign(static_cast<size_t>(chunks), -1);
  taps.x_lo.assign(static_cast<size_t>(chunks) * 16, 0);
  taps.x_hi.assign(static_cast<size_t>(chunks) * 16, 0);
  for (int64_t j = 0; j < chunks; ++j) {
    const int64_t first = 16 * j, end = std::min(xo, first + 16);
    int64_t lo = xi, hi = -1;
    for (int64_t x = first; x < end; ++x) {
      lo = std::min(lo, taps.x.i1[static_cast<size_t>(x)]);
      hi = std::max(hi, taps.x.i2[static_cast<size_t>(x)]);
    }
    if (hi - lo >= 32) continue;
    taps.x_base[static_cast<size_t>(j)] = lo;
    for (int64_t x = first; x < end; ++x) {
      taps.x_lo[static_cast<size_t>(x)] = static_cast<int32_t>(taps.x.i1[static_cast<size_t>(x)] - lo);
      taps.x_hi[static_cast<size_t>(x)] = static_cast<int32_t>(taps.x.i2[static_cast<size_t>(x)] - lo);
    }
  }
  return taps;
}

namespace {

// The four input rows of output row (z, y) and its fractions along y and z.
struct LinearRows {
  const float* a;  // (lo z, hi y)
  const float* b;  // (lo z, lo y)
  const float* c;  // (hi z, hi y)
  const float* d;  // (hi z, lo y)
  float fy, fz;
};

LinearRows linear_rows(const float* in, const LinearTaps& taps, int64_t z, int64_t y) {
  const int64_t yi = taps.in[1], xi = taps.in[2];
  const size_t uz = static_cast<size_t>(z);
  const size_t uy = static_cast<size_t>(y);
  const float* zlo = in + taps.z.i1[uz] * yi * xi;
  const float* zhi = in + taps.z.i2[uz] * yi * xi;
  return LinearRows{zlo + taps.y.i2[uy] * xi, zlo + taps.y.i1[uy] * xi, zhi + taps.y.i2[uy] * xi,
                    zhi + taps.y.i1[uy] * xi, taps.y.t[uy], taps.z.t[uz]};
}

// Outputs [first, end) of a row. The neighbours of an output index are taps i1 (lower) and i2
// (upper).
void linear_outputs(const LinearRows& r, const LinearTaps& taps, int64_t first, int64_t end, float* out) {
  const int64_t* lx = taps.x.i1.data();
  const int64_t* hx = taps.x.i2.data();
  const float* fxs = taps.x.t.data();
  const float fy = r.fy, fz = r.fz;
  for (int64_t x = first; x < end; ++x) {
    const float fx = fxs[x];
    const float gx = 1.0f - fx;
    const float ra = gx * r.a[lx[x]] + fx * r.a[hx[x]];
    const float rb = gx * r.b[lx[x]] + fx * r.b[hx[x]];
    const float rc = gx * r.c[lx[x]] + fx * r.c[hx[x]];
    const float rd = gx * r.d[lx[x]] + fx * r.d[hx[x]];
    out[x] = (ra * fy + rb * (1.0f - fy)) * (1.0f - fz) + (rc * fy + rd * (1.0f - fy)) * fz;
  }
}

#if defined(ZORP_VECTOR512)
// gx * row[lo] + fx * row[hi] in each lane, from the inputs row[0 .. 31] in the masks' lanes.
__attribute__((target("avx512f"), always_inline)) inline __m512 along_x(const float* row, __mmask16 low, __mmask16 high,
                                                                       __m512i lo, __m512i hi, __m512 fx, __m512 gx) {
  const __m512 v0 = _mm512_maskz_loadu_ps(low, row);
  const __m512 v1 = _mm512_maskz_loadu_ps(high, row + 16);
  return _mm512_add_ps(_mm512_mul_ps(gx, _mm512_permutex2var_ps(v0, lo, v1)),
                       _mm512_mul_ps(fx, _mm512_permutex2var_ps(v0, hi, v1)));
}

// linear_outputs of a whole row with the same products and sums (none fused), sixteen outputs
// at a time where the chunk's taps allow: bit for bit the same values.
__attribute__((target("avx512f"))) void linear_outputs_avx512(const LinearRows& r, const LinearTaps& taps,
                                                              float* out) {
  const int64_t xi = taps.in[2], xo = taps.out[2];
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 fy = _mm512_set1_ps(r.fy), gy = _mm512_set1_ps(1.0f - r.fy);
  const __m512 fz = _mm512_set1_ps(r.fz), gz = _mm512_set1_ps(1.0f - r.fz);
  for (int64_t first = 0, j = 0; first < xo; first += 16, ++j) {
    const int64_t base = taps.x_base[static_cast<size_t>(j)];
    const int64_t end = std::min(xo, first + 16);
    if (base < 0) {
      linear_outputs(r, taps, first, end, out);
      continue;
    }
    const __mmask16 lanes = first_lanes(end - first);
    const __m512i lo = _mm512_loadu_si512(taps.x_lo.data() + first);
    const __m512i hi = _mm512_loadu_si512(taps.x_hi.data() + first);
    const __m512 fx = _mm512_maskz_loadu_ps(lanes, taps.x.t.data() + first);
    const __m512 gx = _mm512_sub_ps(one, fx);
    // Inputs base .. base + 31 that lie in the row.
    const __mmask16 low = first_lanes(xi - base), high = first_lanes(xi - base - 16);
    const __m512 ra = along_x(r.a + base, low, high, lo, hi, fx, gx);
    const __m512 rb = along_x(r.b + base, low, high, lo, hi, fx, gx);
    const __m512 rc = along_x(r.c + base, low, high, lo, hi, fx, gx);
    const __m512 rd = along_x(r.d + base, low, high, lo, hi, fx, gx);
    const __m512 near = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(ra, fy), _mm512_mul_ps(rb, gy)), gz);
    const __m512 far = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(rc, fy), _mm512_mul_ps(rd, gy)), fz);
    _mm512_mask_storeu_ps(out + first, lanes, _mm512_add_ps(near, far));
  }
}
#endif

}  // namespace

void linear_row(const float* in, const LinearTaps& taps, int64_t z, int64_t y, float* out) {
  const LinearRows rows = linear_rows(in, taps, z, y);
#if defined(ZORP_VECTOR512)
  if (has_avx512() && !taps.x_base.empty()) {
    linear_outputs_avx512(rows, taps, out);
    return;
  }
#endif
  linear_outputs(rows, taps, 0, taps.out[2], out);
}

Volume resample_volume(const Volume& in, int64_t zo, int64_t yo, int64_t xo) {
  check_input(in);
  // Nothing to compute, or nothing to read from: zeros. Otherwise the passes write every sample.
  Volume out = result_volume(zo, yo, xo, yo, xo, !in.samples.empty());
  const int64_t zi = in.nz, yi = in.ny, xi = in.nx;
  if (out.samples.empty() || in.samples.empty()) return out;

  const AxisTaps tz = axis_taps(zo, zi);
  const AxisTaps ty = axis_taps(yo, yi);
  const AxisTaps tx = axis_taps(xo, xi);

  checked_count(zi, yo, xo);  // the second intermediate, before any work is done
  FloatBuffer t1 = scratch(zi, yi, xo);
  // A pass that sees an interrupt skips the rest of its slices; the call stops after it.
  resample_pass_x(in.samples.data(), zi, yi, xi, tx, t1.data(), xo);
  check_interrupt();
  FloatBuffer t2 = scratch(zi, yo, xo);
  resample_pass_y(t1.data(), zi, yi, xo, ty, t2.data(), yo);
  release(t1);
  check_interrupt();
  resample_pass_z(t2.data(), yo, xo, tz, out.samples.data(), zo);
  check_interrupt();
  return out;
}

Volume resample_volume_linear(const Volume& in, int64_t zo, int64_t yo, int64_t xo) {
  check_input(in);
  Volume out = result_volume(zo, yo, xo, zo, yo, !in.samples.empty());
  if (out.samples.empty() || in.samples.empty()) return out;
  resample_linear(in.samples.data(), in.nz, in.ny, in.nx, out.samples.data(), zo, yo, xo);
  return out;
}

void resample_linear(const float* in, int64_t zi, int64_t yi, int64_t xi, float* out, int64_t zo,
                     int64_t yo, int64_t xo) {
  if (zo <= 0 || yo <= 0 || xo <= 0) return;
  const int64_t count = checked_count(zo, yo, xo);
  if (zi <= 0 || yi <= 0 || xi <= 0) {
    for (int64_t i = 0; i < count; ++i) out[i] = 0.0f;
    return;
  }
  resample_linear_pass(in, linear_taps(zi, yi, xi, zo, yo, xo), out);
  check_interrupt();
}

}  // namespace zorp
