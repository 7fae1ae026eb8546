#include "pipeline/sliding_window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "mnn/core/AvailableMemory.hpp"
#include "mnn/core/ThreadTeam.hpp"
#include "pipeline/backend.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"
#include "pipeline/vector512.hpp"

namespace zorp {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The timing lines on standard error are on while either switch is present, whatever its value.
bool diagnostics_requested() {
  return std::getenv("ZORPIZE_PHASE") != nullptr || std::getenv("ZORPIZE_OP_PROFILE") != nullptr;
}

size_t as_size(int64_t n) { return static_cast<size_t>(n); }

// Below this many rows a round of the in-place crop is not worth handing to threads.
constexpr int64_t kMinParallelRows = 64;

// A tile count per axis that no tiling needs; guards the conversion of the count to an integer.
constexpr double kMaxTilesPerAxis = 2147483648.0;

}  // namespace

// ---- Tiling and importance map ----

std::vector<int64_t> tile_starts(int64_t extent, int64_t patch_extent, float step) {
  if (patch_extent < 1) {
    throw std::invalid_argument("patch extent must be at least 1 (got " +
                                std::to_string(patch_extent) + ")");
  }
  if (!(step > 0.0f) || !std::isfinite(step)) {
    throw std::invalid_argument("tile step must be a positive number");
  }
  if (extent < patch_extent) throw std::runtime_error("image smaller than patch (pad first)");

  const double span = static_cast<double>(extent - patch_extent);
  const double divisor = static_cast<double>(static_cast<float>(patch_extent) * step);
  const double q = std::ceil(span / divisor);
  if (!(q < kMaxTilesPerAxis)) {
    throw std::invalid_argument("tile step too small: more than 2^31 tiles along one axis");
  }
  const int64_t n = std::max<int64_t>(static_cast<int64_t>(q) + 1, 1);

  std::vector<int64_t> starts(as_size(n), 0);
  if (n > 1) {
    const double stride = span / static_cast<double>(n - 1);
    for (int64_t i = 0; i < n; ++i) {
      starts[as_size(i)] = static_cast<int64_t>(std::round(static_cast<double>(i) * stride));
    }
  }
  return starts;
}

FloatBuffer gaussian_weights(const int64_t patch[3], float sigma_scale, float peak, int32_t threads) {
  for (int a = 0; a < 3; ++a) {
    if (patch[a] < 1) {
      throw std::invalid_argument("patch extents must be at least 1 (got " +
                                  std::to_string(patch[a]) + ")");
    }
  }
  const int64_t pz = patch[0], py = patch[1], px = patch[2];
  const int64_t count = checked_count(pz, py, px);

  // Squared normalised distance from the centre index along each axis, in single precision.
  // An index whose mirror image about the centre has the same value takes its values from the
  // mirror, which lies above the centre: the map is computed for about an eighth of the patch and
  // copied to the rest, bit for bit what computing it would give.
  std::vector<float> u2[3];
  std::vector<int64_t> from[3];
  for (int a = 0; a < 3; ++a) {
    const float sigma = static_cast<float>(patch[a]) * sigma_scale;
    const int64_t centre_index = patch[a] / 2;
    const float centre = static_cast<float>(centre_index);
    u2[a].resize(as_size(patch[a]));
    for (int64_t i = 0; i < patch[a]; ++i) {
      const float u = (static_cast<float>(i) - centre) / sigma;
      u2[a][as_size(i)] = u * u;
    }
    from[a].resize(as_size(patch[a]));
    for (int64_t i = 0; i < patch[a]; ++i) {
      const int64_t mirror = 2 * centre_index - i;
      const bool copied = i < centre_index && mirror < patch[a] &&
                          std::memcmp(&u2[a][as_size(i)], &u2[a][as_size(mirror)], sizeof(float)) == 0;
      from[a][as_size(i)] = copied ? mirror : i;
    }
  }
  auto own = [&](int a, int64_t i) { return from[a][as_size(i)] == i; };

  // Every value is written below: the computed ones first, then their copies.
  FloatBuffer w(as_size(count));
  const int64_t plane = py * px;
  const auto slabs = split_units(pz, worker_count(threads));
  std::vector<double> slice_max(as_size(pz), 0.0);
  run_ranges(slabs, [&](int64_t first, int64_t end) {
    for (int64_t z = first; z < end; ++z) {
      if (!own(0, z)) continue;
      double m = 0.0;
      const float uz = u2[0][as_size(z)];
      for (int64_t y = 0; y < py; ++y) {
        if (!own(1, y)) continue;
        float* row = w.data() + z * plane + y * px;
        const float uy = u2[1][as_size(y)];
        for (int64_t x = 0; x < px; ++x) {
          if (!own(2, x)) continue;
          const float s = (u2[2][as_size(x)] + uy) + uz;
          const double v = std::exp(-0.5 * static_cast<double>(s));
          row[x] = static_cast<float>(v);
          if (v > m) m = v;
        }
      }
      slice_max[as_size(z)] = m;
    }
  });
  double m = 0.0;
  for (double v : slice_max) m = std::max(m, v);

  // Scale to the peak, finding the smallest positive weight of each slice on the way, and copy
  // the values to their mirror images: within rows, then rows within slices, then slices.
  const double factor = m > 0.0 ? static_cast<double>(peak) / m : 1.0;
  std::vector<float> slice_min(as_size(pz), 0.0f);
  std::vector<char> slice_has_zero(as_size(pz), 0);
  run_ranges(slabs, [&](int64_t first, int64_t end) {
    for (int64_t z = first; z < end; ++z) {
      if (!own(0, z)) continue;
      float smallest = 0.0f;
      bool zero = false;
      float* slice = w.data() + z * plane;
      for (int64_t y = 0; y < py; ++y) {
        if (!own(1, y)) continue;
        float* row = slice + y * px;
        for (int64_t x = 0; x < px; ++x) {
          if (!own(2, x)) continue;
          float v = row[x];
          if (m > 0.0) v = static_cast<float>(static_cast<double>(v) * factor);
          row[x] = v;
          if (v > 0.0f && (smallest == 0.0f || v < smallest)) smallest = v;
          if (v == 0.0f) zero = true;
        }
        for (int64_t x = 0; x < px; ++x) row[x] = row[from[2][as_size(x)]];
      }
      for (int64_t y = 0; y < py; ++y) {
        if (!own(1, y)) std::memcpy(slice + y * px, slice + from[1][as_size(y)] * px, as_size(px) * sizeof(float));
      }
      slice_min[as_size(z)] = smallest;
      slice_has_zero[as_size(z)] = zero ? 1 : 0;
    }
  });
  run_ranges(slabs, [&](int64_t first, int64_t end) {
    for (int64_t z = first; z < end; ++z) {
      if (!own(0, z)) {
        std::memcpy(w.data() + z * plane, w.data() + from[0][as_size(z)] * plane, as_size(plane) * sizeof(float));
      }
    }
  });
  float smallest = 0.0f;
  for (float v : slice_min) {
    if (v > 0.0f && (smallest == 0.0f || v < smallest)) smallest = v;
  }
  if (smallest == 0.0f) smallest = 1e-6f;
  // No weight stays 0, so that every voxel a tile covers has a positive weight sum.
  if (std::find(slice_has_zero.begin(), slice_has_zero.end(), 1) != slice_has_zero.end()) {
    for (float& v : w) {
      if (v == 0.0f) v = smallest;
    }
  }
  return w;
}

// ---- Work splitting ----

int64_t worker_count(int32_t threads) {
  if (threads > 0) return threads;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int64_t>(hw) : 1;
}

std::vector<std::pair<int64_t, int64_t>> split_units(int64_t units, int64_t workers) {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (units <= 0) return ranges;
  const int64_t n = std::max<int64_t>(1, std::min(workers, units));
  const int64_t base = units / n;
  const int64_t extra = units % n;
  int64_t first = 0;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t size = base + (k < extra ? 1 : 0);
    ranges.emplace_back(first, first + size);
    first += size;
  }
  return ranges;
}

namespace {

std::atomic<int> g_thread_start_limit{-1};

// The host loops' teams, one per size, kept between loops and calls. A tile's loops follow one
// another closely (the accumulation, then the next patch's gather), so idle threads poll for the
// next loop for up to kHostSpin; before the engine runs, they are sent to sleep
// (rest_host_threads), where an OpenMP team would go on spinning for several milliseconds, on
// the cores that the network's own team starts on.
constexpr std::chrono::microseconds kHostSpin(2000);
std::mutex g_teams_mutex;
std::map<int, std::unique_ptr<MNN::ThreadTeam>> g_teams;

// The team of n threads, its workers started. A team the system refuses a thread: those started
// are joined and the refusal propagates. The map only ever holds started teams: a team that
// could not be made (no memory for it, a refused thread) leaves no entry behind.
MNN::ThreadTeam& host_team(int n) {
  std::lock_guard<std::mutex> lock(g_teams_mutex);
  const auto found = g_teams.find(n);
  if (found != g_teams.end()) return *found->second;
  auto made = std::make_unique<MNN::ThreadTeam>(n, kHostSpin);
  const int limit = g_thread_start_limit.load();
  const bool refused = limit >= 0 && n - 1 > limit;
  if (refused || made->running() < n) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "could not start a worker thread of the sliding window (a smaller opts.thread needs fewer)");
  }
  return *g_teams.emplace(n, std::move(made)).first->second;
}

// Sends the host loops' idle threads to sleep, ahead of work on other threads (an engine).
void rest_host_threads() {
  std::lock_guard<std::mutex> lock(g_teams_mutex);
  for (auto& team : g_teams) team.second->rest();
}

}  // namespace

void run_ranges(const std::vector<std::pair<int64_t, int64_t>>& ranges,
                const std::function<void(int64_t, int64_t)>& fn, int64_t threads) {
  if (ranges.empty()) return;
  const int64_t n = static_cast<int64_t>(ranges.size());
  const int team = static_cast<int>(threads > 0 ? std::min(threads, n) : n);
  if (team == 1) {
    for (const auto& range : ranges) fn(range.first, range.second);
    return;
  }
  host_team(team).run(n, [&](int64_t k, int) {
    fn(ranges[static_cast<size_t>(k)].first, ranges[static_cast<size_t>(k)].second);
  });
}

void release_host_threads() {
  std::lock_guard<std::mutex> lock(g_teams_mutex);
  g_teams.clear();
}

void set_thread_start_limit_for_testing(int limit) { g_thread_start_limit.store(limit); }

// ---- Stages ----

namespace {

// The call's memory was checked before the first session was made; the session has taken its
// plan since. The window's large buffers (`floats` values) are refused before they are made,
// when what is left cannot hold them: the system, or the memory limit of the process's control
// group, would otherwise end the host process. Idle blocks are reused first, so they count as
// free.
void check_buffers_fit(size_t floats) {
  const uint64_t available = MNN::availableMemory();
  if (available == 0) return;  // unknown
  const double needed = static_cast<double>(floats) * sizeof(float);
  const double usable = static_cast<double>(available) + static_cast<double>(idle_block_bytes());
  if (needed <= usable) return;
  char text[400];
  std::snprintf(text, sizeof text,
                "not enough memory for this call: once the model's session was prepared, the sliding "
                "window's buffers needed about %.0f MB more but only %.0f MB were available. Use "
                "a smaller opts.patch (a smaller session), a larger opts.spacing (a smaller working grid), "
                "or opts.lowmem=true where opts.patch is not given.",
                std::floor(needed / 1048576.0), std::floor(usable / 1048576.0));
  throw std::runtime_error(text);
}

}  // namespace

void zero_fill(FloatBuffer& buffer, int64_t count, int64_t workers) {
  size_unfilled(buffer, count);
  const ZeroChunks zeros{buffer.data(), count};
  run_ranges(split_units(zeros.chunks(), zeros.parallel() ? workers : 1),
             [&](int64_t first, int64_t end) { zeros.write(first, end); });
  check_interrupt();
}

void pad_volume(const Volume& volume, Volume& padded, int64_t workers) {
  const int64_t oz = (padded.nz - volume.nz) / 2;
  const int64_t oy = (padded.ny - volume.ny) / 2;
  const int64_t ox = (padded.nx - volume.nx) / 2;
  const int64_t ny = volume.ny, nx = volume.nx;
  const int64_t pny = padded.ny, pnx = padded.nx;
  // Every value is written below, on the threads that first touch its pages: the volume's rows
  // and zeros around them, so no zero is written where a sample follows.
  size_unfilled(padded.samples, checked_count(padded.nz, pny, pnx));
  const float* src = volume.samples.data();
  float* dst = padded.samples.data();
  const int64_t lo[3] = {oz, oy, ox}, hi[3] = {oz + volume.nz, oy + ny, ox + nx};
  run_ranges(split_units(padded.nz, workers), [&](int64_t first, int64_t end) {
    for (int64_t z = first; z < end; ++z) {
      for (int64_t y = 0; y < pny; ++y) {
        float* row = dst + (z * pny + y) * pnx;
        if (!fill_around_box(row, z, y, pnx, lo, hi, 0.0f)) continue;
        std::memcpy(row + ox, src + ((z - oz) * ny + (y - oy)) * nx, as_size(nx) * sizeof(float));
      }
    }
  });
}

void gather_patch(const Volume& padded, const int64_t patch[3], int64_t tz, int64_t ty,
                  int64_t tx, float* out, int64_t workers) {
  const int64_t py = patch[1], px = patch[2];
  const float* src = padded.samples.data();
  run_ranges(split_units(patch[0], workers), [&](int64_t first, int64_t end) {
    for (int64_t i = first; i < end; ++i) {
      for (int64_t j = 0; j < py; ++j) {
        std::memcpy(out + (i * py + j) * px,
                    src + ((tz + i) * padded.ny + ty + j) * padded.nx + tx,
                    as_size(px) * sizeof(float));
      }
    }
  });
}

namespace {

// Or-reduction of the "not finite" bit of n values: an exponent of all ones marks NaN and the
// infinities. Branch-free, so that the scan vectorises.
uint32_t non_finite_bits(const float* values, int64_t n) {
  uint32_t bad = 0;
  for (int64_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, values + i, sizeof bits);
    bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad;
}

// A patch row of one class is a short run of the accumulator (a few hundred bytes) at the padded
// grid's row stride, too short for the hardware's stream detection, and each thread keeps one
// such run per class going: the rows this many patch rows ahead are asked for in advance.
constexpr int64_t kPrefetchRows = 2;

// Asks for the cache lines of the n floats at `row` ahead of a write to them: addresses a line
// apart from the first float, then the last float. Inlined by force: GCC finds a function whose
// only statements are prefetches free of side effects and drops the calls.
__attribute__((always_inline)) inline void prefetch_for_write(const float* row, int64_t n) {
  constexpr int64_t kLineFloats = 64 / sizeof(float);
  for (int64_t k = 0; k < n; k += kLineFloats) __builtin_prefetch(row + k, 1, 3);
  if (n > 0) __builtin_prefetch(row + n - 1, 1, 3);
}

float* accumulator_row(const TileAccumulation& t, int64_t c, int64_t i, int64_t j) {
  return t.accumulator + ((c * t.zp + t.tz + i) * t.yp + t.ty + j) * t.xp + t.tx;
}

// Row j of slice i of the weight sum gains the Gaussian's row.
void add_weight_slice(const TileAccumulation& t, int64_t i) {
  for (int64_t j = 0; j < t.py; ++j) {
    float* __restrict w = t.weight_sum + ((t.tz + i) * t.yp + t.ty + j) * t.xp + t.tx;
    if (j + kPrefetchRows < t.py) prefetch_for_write(w + kPrefetchRows * t.xp, t.px);
    const float* __restrict g = t.gaussian + (i * t.py + j) * t.px;
    for (int64_t k = 0; k < t.px; ++k) w[k] += g[k];
  }
}

// Class rows of channels-last scores are gathered into this many values at a time, so that
// the additions run over contiguous rows.
constexpr int64_t kRowBlock = 256;

// How many leading values of patch row (i, j) already hold a sum; the rest of the row is the
// grid's first cover (see TileAccumulation::first_cover).
int64_t summed_until(const TileAccumulation& t, int64_t i, int64_t j) {
  if (!t.first_cover || i < t.covered[0] || j < t.covered[1]) return t.px;
  return std::min(t.covered[2], t.px);
}

// The accumulator value from the sum so far (kAdd) or, where it has none yet, from zero: the
// same rounded product and sum either way.
template <bool kAdd>
inline float summed(const float* a, float g, float s) {
  return (kAdd ? *a : 0.0f) + g * s;
}

// a[k] += g[k] * s[k * C] for k < n (or a[k] = 0 + g[k] * s[k * C] without kAdd): one class's
// row of channels-last scores added to its accumulator row. Answers the or of the scores' "not
// finite" bits.
template <bool kAdd>
uint32_t add_class_row(float* __restrict a, const float* __restrict g, const float* __restrict s, int64_t C,
                       int64_t n) {
  uint32_t bad = 0;
  float row_scores[kRowBlock];
  for (int64_t k0 = 0; k0 < n; k0 += kRowBlock) {
    const int64_t m = std::min(kRowBlock, n - k0);
    for (int64_t k = 0; k < m; ++k) row_scores[k] = s[(k0 + k) * C];
    bad |= non_finite_bits(row_scores, m);
    for (int64_t k = 0; k < m; ++k) a[k0 + k] = summed<kAdd>(a + k0 + k, g[k0 + k], row_scores[k]);
  }
  return bad;
}

// Adds the classes [first, end) of patch row (i, j) of channels-last scores to their
// accumulator rows. Answers the or of the scores' "not finite" bits.
uint32_t add_patch_row(const TileAccumulation& t, int64_t i, int64_t j, int64_t first, int64_t end) {
  const float* g = t.gaussian + (i * t.py + j) * t.px;
  const float* row = t.scores + (i * t.py + j) * t.px * t.classes;
  const int64_t kc = summed_until(t, i, j);
  uint32_t bad = 0;
  for (int64_t c = first; c < end; ++c) {
    float* a = accumulator_row(t, c, i, j);
    bad |= add_class_row<true>(a, g, row + c, t.classes, kc);
    bad |= add_class_row<false>(a + kc, g + kc, row + kc * t.classes + c, t.classes, t.px - kc);
  }
  return bad;
}

#if defined(ZORP_VECTOR512)
// The same with sixteen-wide vectors. Sixteen classes of sixteen voxels are loaded as sixteen
// vectors (one voxel's classes each) and transposed in registers into one vector per class, into
// a class-major copy of the row; a remainder of a few classes is fetched by gathers instead. Each
// sum is then the same product and addition (not fused) as above, so the sums keep their bits.

// GCC's headers give these shuffles an undefined vector as the source of masked-off lanes (none
// here), which its uninitialised-value analysis reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// r[v] holds lane c of voxel v; afterwards r[c] holds lane v of class c.
__attribute__((target("avx512f"))) inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_ps(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k], r[2 * k + 1]);
  }
  // u[4 k + m]: in 128-bit lane L, the four voxels 4 k .. 4 k + 3 of class 4 L + m.
  __m512 u[16];
  for (int k = 0; k < 4; ++k) {
    u[4 * k] = _mm512_shuffle_ps(t[4 * k], t[4 * k + 2], 0x44);
    u[4 * k + 1] = _mm512_shuffle_ps(t[4 * k], t[4 * k + 2], 0xEE);
    u[4 * k + 2] = _mm512_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0x44);
    u[4 * k + 3] = _mm512_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0xEE);
  }
  // Class 4 L + m takes lane L of u[m], u[4 + m], u[8 + m] and u[12 + m].
  for (int m = 0; m < 4; ++m) {
    const __m512 even = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);
    const __m512 odd = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);
    const __m512 even2 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);
    const __m512 odd2 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);
    r[m] = _mm512_shuffle_f32x4(even, even2, 0x88);
    r[8 + m] = _mm512_shuffle_f32x4(even, even2, 0xDD);
    r[4 + m] = _mm512_shuffle_f32x4(odd, odd2, 0x88);
    r[12 + m] = _mm512_shuffle_f32x4(odd, odd2, 0xDD);
  }
}

// g[k] * s[k] for the given lanes of 16 values; the scores' "not finite" lanes are or-ed into
// `bad`.
__attribute__((target("avx512f"))) inline __m512 weighted_scores(__mmask16 lanes, const float* g, const float* s,
                                                                 __mmask16& bad) {
  const __m512i exponent = _mm512_set1_epi32(0x7f800000);
  const __m512 v = _mm512_maskz_loadu_ps(lanes, s);
  bad |= _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(v), exponent), exponent);
  return _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, g), v);
}

// a[k] += g[k] * s[k] over n values; the scores' "not finite" lanes are or-ed into `bad`.
__attribute__((target("avx512f"))) inline void add_row_avx512(float* a, const float* g, const float* s, int64_t n,
                                                              __mmask16& bad) {
  for (int64_t k = 0; k < n; k += 16) {
    const __mmask16 lanes = first_lanes(n - k);
    const __m512 product = weighted_scores(lanes, g + k, s + k, bad);
    _mm512_mask_storeu_ps(a + k, lanes, _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, a + k), product));
  }
}

// a[k] = 0 + g[k] * s[k] over n values of the accumulator that hold no sum yet. The whole cache
// lines among them are streamed to memory, so that they are not first read from it only to be
// overwritten; the caller fences the streamed stores before other threads read them.
__attribute__((target("avx512f"))) inline void set_row_avx512(float* a, const float* g, const float* s, int64_t n,
                                                              __mmask16& bad) {
  const __m512 zero = _mm512_setzero_ps();
  const int64_t head = std::min<int64_t>(n, ((64 - (reinterpret_cast<uintptr_t>(a) & 63)) & 63) / sizeof(float));
  int64_t k = 0;
  if (head > 0) {
    const __mmask16 lanes = first_lanes(head);
    _mm512_mask_storeu_ps(a, lanes, _mm512_add_ps(zero, weighted_scores(lanes, g, s, bad)));
    k = head;
  }
  for (; k + 16 <= n; k += 16) {
    _mm512_stream_ps(a + k, _mm512_add_ps(zero, weighted_scores(0xffff, g + k, s + k, bad)));
  }
  if (k < n) {
    const __mmask16 lanes = first_lanes(n - k);
    _mm512_mask_storeu_ps(a + k, lanes, _mm512_add_ps(zero, weighted_scores(lanes, g + k, s + k, bad)));
  }
}

// Voxels of a patch slice made class-major at a time: the run's scores (72 bytes a voxel for 18
// classes) and its class-major copy stay in the core's cache while every class's rows of the
// accumulator are swept in turn, one short regular stream at a time.
constexpr int64_t kRunVoxels = 768;

// Adds the classes [first, end) of the voxels [v0, v0 + m) of patch slice i (voxel v = j px + k)
// of channels-last scores, m <= kRunVoxels. Answers the or of the scores' "not finite" bits.
__attribute__((target("avx512f"))) uint32_t add_slice_run_avx512(const TileAccumulation& t, int64_t i, int64_t v0,
                                                                 int64_t m, int64_t first, int64_t end) {
  const int64_t C = t.classes;
  const int64_t px = t.px;
  const float* run = t.scores + (i * t.py * px + v0) * C;
  const float* g = t.gaussian + i * t.py * px;
  const __m512i index = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(static_cast<int>(C)));
  // block[c][k]: class c0 + c at voxel v0 + k.
  alignas(64) float block[16][kRunVoxels];
  __mmask16 bad = 0;
  for (int64_t c0 = first; c0 < end; c0 += 16) {
    const int64_t nc = std::min<int64_t>(16, end - c0);
    if (nc >= 4) {
      const __mmask16 classes = first_lanes(nc);
      for (int64_t k = 0; k < m; k += 16) {
        __m512 r[16];
        for (int v = 0; v < 16; ++v) {
          r[v] = k + v < m ? _mm512_maskz_loadu_ps(classes, run + (k + v) * C + c0) : _mm512_setzero_ps();
        }
        transpose16(r);
        for (int64_t c = 0; c < nc; ++c) _mm512_store_ps(&block[c][k], r[c]);
      }
    } else {
      for (int64_t c = 0; c < nc; ++c) {
        for (int64_t k = 0; k < m; k += 16) {
          _mm512_store_ps(&block[c][k], _mm512_mask_i32gather_ps(_mm512_setzero_ps(), first_lanes(m - k), index,
                                                                 run + k * C + c0 + c, 4));
        }
      }
    }
    // Each class's rows under the run, a row piece at a time; the row kPrefetchRows pieces
    // further on (into the next class's rows at the end of the run) is asked for ahead.
    const int64_t j_first = v0 / px;
    const int64_t rows = (v0 + m - 1) / px - j_first + 1;
    // Meanwhile the next run's scores are fetched, a few lines with each piece.
    const char* next = reinterpret_cast<const char*>(run + m * C);
    const int64_t next_bytes = std::min<int64_t>(m * C, (t.pz * t.py * px - (i * t.py * px + v0 + m)) * C) * 4;
    const int64_t lines_per_piece = next_bytes / 64 / (nc * rows) + 1;
    int64_t fetched = c0 == first ? 0 : next_bytes;
    for (int64_t c = 0; c < nc; ++c) {
      for (int64_t v = v0; v < v0 + m;) {
        const int64_t j = v / px, k = v % px;
        const int64_t len = std::min(px - k, v0 + m - v);
        const int64_t ahead = c * rows + (j - j_first) + kPrefetchRows;
        if (ahead < nc * rows) {
          const int64_t ahead_row = j_first + ahead % rows;
          prefetch_for_write(accumulator_row(t, c0 + ahead / rows, i, ahead_row), summed_until(t, i, ahead_row));
        }
        for (int64_t l = 0; l < lines_per_piece && fetched < next_bytes; ++l, fetched += 64) {
          __builtin_prefetch(next + fetched, 0, 2);
        }
        // The piece [k, k + len) of row j: sums up to kc, first cover from there.
        float* a = accumulator_row(t, c0 + c, i, j) + k;
        const float* piece = &block[c][v - v0];
        const int64_t sums = std::min(std::max<int64_t>(summed_until(t, i, j) - k, 0), len);
        add_row_avx512(a, g + v, piece, sums, bad);
        set_row_avx512(a + sums, g + v + sums, piece + sums, len - sums, bad);
        v += len;
      }
    }
  }
  return bad != 0 ? 1u : 0u;
}
#pragma GCC diagnostic pop
#endif

}  // namespace

bool accumulate_classes(const TileAccumulation& t, int64_t first, int64_t end, int64_t z_first,
                        int64_t z_end) {
  uint32_t bad = 0;
  // While row (i, j) is added, the classes' rows kPrefetchRows rows further on in the slab
  // [z_first, z_end) are fetched. Inlined by force, like prefetch_for_write.
  auto prefetch_ahead = [&](int64_t i, int64_t j) __attribute__((always_inline)) {
    j += kPrefetchRows;
    i += j / t.py;
    j %= t.py;
    if (i >= z_end) return;
    const int64_t sums = summed_until(t, i, j);
    for (int64_t c = first; c < end; ++c) prefetch_for_write(accumulator_row(t, c, i, j), sums);
  };
  if (t.channels_last) {
#if defined(ZORP_VECTOR512)
    // The gathers' indices are 32-bit, enough for any class count a model has.
    if (has_avx512() && t.classes * 16 < (int64_t(1) << 31)) {
      const int64_t voxels = t.py * t.px;
      for (int64_t i = z_first; i < z_end; ++i) {
        for (int64_t v0 = 0; v0 < voxels; v0 += kRunVoxels) {
          bad |= add_slice_run_avx512(t, i, v0, std::min(kRunVoxels, voxels - v0), first, end);
        }
      }
      // The streamed first-cover values reach memory before the threads are joined.
      _mm_sfence();
      return bad == 0;
    }
#endif
    for (int64_t i = z_first; i < z_end; ++i) {
      for (int64_t j = 0; j < t.py; ++j) {
        prefetch_ahead(i, j);
        bad |= add_patch_row(t, i, j, first, end);
      }
    }
    return bad == 0;
  }
  for (int64_t i = z_first; i < z_end; ++i) {
    for (int64_t j = 0; j < t.py; ++j) {
      prefetch_ahead(i, j);
      const float* __restrict g = t.gaussian + (i * t.py + j) * t.px;
      const int64_t sums = summed_until(t, i, j);
      for (int64_t c = first; c < end; ++c) {
        float* __restrict a = accumulator_row(t, c, i, j);
        const float* __restrict s = t.scores + ((c * t.pz + i) * t.py + j) * t.px;
        bad |= non_finite_bits(s, t.px);
        for (int64_t k = 0; k < sums; ++k) a[k] = summed<true>(a + k, g[k], s[k]);
        for (int64_t k = sums; k < t.px; ++k) a[k] = summed<false>(a + k, g[k], s[k]);
      }
    }
  }
  return bad == 0;
}

constexpr int64_t kSlicesBetweenChecks = 4;

bool accumulate_tile(const TileAccumulation& tile, int64_t workers) {
  // Work unit u = i * C + c: class c of patch slice i. A range is a run of such units, a slab of
  // slices with partial class lists at its two ends. The weight sum's slice i goes with unit
  // (i, 0), so that it too is added exactly once. Four ranges a thread, which the team's members
  // take as they come free: a thread that the host's other guests hold up delays the tile by a
  // quarter of its share, not by all of it.
  const int64_t classes = tile.classes;
  const auto ranges = split_units(tile.pz * classes, workers * 4);
  std::atomic<bool> finite{true};
  const auto add_range = [&](int64_t first, int64_t end) {
    bool ok = true;
    int64_t u = first;
    while (u < end) {
      const int64_t i = u / classes;
      const int64_t c = u % classes;
      if (c == 0 && end - u >= classes) {
        // A few slices at a time, between which an interrupt is seen: a tile over memory the
        // process never used takes more than a second on one thread. The call then ends, so
        // what stays unsummed does not matter.
        if (interrupt_requested()) break;
        const int64_t slices = std::min((end - u) / classes, kSlicesBetweenChecks);
        ok = accumulate_classes(tile, 0, classes, i, i + slices) && ok;
        if (tile.weight_sum != nullptr) {
          for (int64_t s = i; s < i + slices; ++s) add_weight_slice(tile, s);
        }
        u += slices * classes;
      } else {
        const int64_t c_end = std::min(classes, c + (end - u));
        ok = accumulate_classes(tile, c, c_end, i, i + 1) && ok;
        if (c == 0 && tile.weight_sum != nullptr) add_weight_slice(tile, i);
        u += c_end - c;
      }
    }
    if (!ok) finite.store(false, std::memory_order_relaxed);
  };
  // The end of the loop orders every range's store before the read below.
  run_ranges(ranges, add_range, workers);
  return finite.load(std::memory_order_relaxed);
}

int64_t covered_before(const std::vector<int64_t>& starts, size_t index, int64_t patch) {
  if (index == 0) return 0;
  return std::min(patch, std::max<int64_t>(0, starts[index - 1] + patch - starts[index]));
}

void add_tile_weights(float* weight_sum, const float* gaussian, const int64_t patch[3],
                      int64_t tz, int64_t ty, int64_t tx, const int64_t padded[3],
                      int64_t workers) {
  const int64_t py = patch[1], px = patch[2];
  run_ranges(split_units(patch[0], workers), [&](int64_t first, int64_t end) {
    for (int64_t i = first; i < end; ++i) {
      for (int64_t j = 0; j < py; ++j) {
        float* __restrict w = weight_sum + ((tz + i) * padded[1] + ty + j) * padded[2] + tx;
        const float* __restrict g = gaussian + (i * py + j) * px;
        for (int64_t k = 0; k < px; ++k) w[k] += g[k];
      }
    }
  });
}

void normalize_and_crop(ClassVolume& acc, const FloatBuffer& weight_sum, int64_t folds,
                        const int64_t extents[3], const int64_t offsets[3], int64_t workers) {
  const int64_t nc = acc.nc, zp = acc.nz, yp = acc.ny, xp = acc.nx;
  const int64_t nz = extents[0], ny = extents[1], nx = extents[2];
  const int64_t oz = offsets[0], oy = offsets[1], ox = offsets[2];
  const int64_t plane = zp * yp * xp;
  const float denom_folds = static_cast<float>(folds);
  float* a = acc.samples.data();
  const float* w = weight_sum.data();

  // Row r = (c * Z + z) * Y + y of the result starts at r * X; its source row in the padded grid
  // starts at src(r). Rows are written in place in increasing order: every destination lies at
  // or below its source, and the gap src(r) - r * X never shrinks as r grows.
  const int64_t rows = nc * nz * ny;
  auto source = [&](int64_t r) {
    const int64_t c = r / (nz * ny);
    const int64_t zy = r % (nz * ny);
    return ((c * zp + oz + zy / ny) * yp + oy + zy % ny) * xp + ox;
  };
  auto normalize_rows = [&](int64_t first, int64_t end) {
    for (int64_t r = first; r < end; ++r) {
      if (r % 1024 == 0 && interrupt_requested()) return;  // the call stops after the pass
      const int64_t s = source(r);
      const float* wr = w + (s % plane);
      const float* in = a + s;
      float* out = a + r * nx;
      for (int64_t k = 0; k < nx; ++k) out[k] = in[k] / (denom_folds * wr[k]);
    }
  };
  auto parallel_rows = [&](int64_t first, int64_t end) {
    auto ranges = split_units(end - first, workers);
    for (auto& range : ranges) {
      range.first += first;
      range.second += first;
    }
    run_ranges(ranges, normalize_rows);
  };

  if (nx > 0) {
    // Rounds of rows that can run in parallel: rows whose source is their destination (the
    // whole grid when nothing was padded), or rows whose destinations all lie below the first
    // source of the round. Where the gap is still small the rows go one after another.
    int64_t r = 0;
    while (r < rows) {
      const int64_t gap = source(r) - r * nx;
      int64_t end;
      if (gap == 0) {
        int64_t lo = r + 1, hi = rows;
        while (lo < hi) {
          const int64_t mid = lo + (hi - lo) / 2;
          if (source(mid) == mid * nx) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        end = lo;
        parallel_rows(r, end);
      } else if (gap / nx >= kMinParallelRows) {
        end = std::min(rows, r + gap / nx);
        parallel_rows(r, end);
      } else {
        end = std::min(rows, r + kMinParallelRows);
        normalize_rows(r, end);
      }
      r = end;
    }
  }
  acc.samples.resize(as_size(rows * nx));
  acc.nz = nz;
  acc.ny = ny;
  acc.nx = nx;
}

// ---- The sliding window ----

void check_class_count(int64_t num_classes) {
  if (num_classes < 1 || num_classes > kMaxClasses) {
    throw std::invalid_argument("num_classes=" + std::to_string(num_classes) +
                                " is out of range (1 to " + std::to_string(kMaxClasses) + ")");
  }
}

ClassVolume sliding_window(const Volume& volume, const std::vector<std::string>& model_paths,
                           const int64_t patch[3], int64_t num_classes, int32_t threads,
                           float step, bool verbose, const std::string& device,
                           const std::string& trt_cache, const EngineOptions& engine_options,
                           const EngineFactory& make) {
  if (model_paths.empty()) throw std::runtime_error("no model paths provided");
  if (patch[0] < 1 || patch[1] < 1 || patch[2] < 1) {
    throw std::invalid_argument("patch extents must be at least 1 (got " +
                                std::to_string(patch[0]) + ", " + std::to_string(patch[1]) +
                                ", " + std::to_string(patch[2]) + ")");
  }
  check_class_count(num_classes);
  if (!(step > 0.0f && step <= 1.0f)) {
    throw std::invalid_argument("tile step must lie in (0, 1], a fraction of the patch");
  }
  const int64_t volume_count = checked_count(volume.nz, volume.ny, volume.nx);
  if (static_cast<int64_t>(volume.samples.size()) != volume_count) {
    throw std::invalid_argument("working volume holds " + std::to_string(volume.samples.size()) +
                                " samples for extents " + std::to_string(volume.nz) + "x" +
                                std::to_string(volume.ny) + "x" + std::to_string(volume.nx));
  }
  if (!make) throw std::invalid_argument("no engine factory");

  EngineOptions options = engine_options;
  if (options.engine_cache.empty()) options.engine_cache = trt_cache;

  const int64_t C = num_classes;
  const int64_t pz = patch[0], py = patch[1], px = patch[2];
  const int64_t extents[3] = {volume.nz, volume.ny, volume.nx};
  const int64_t padded_ext[3] = {std::max(pz, volume.nz), std::max(py, volume.ny),
                                 std::max(px, volume.nx)};
  const int64_t offsets[3] = {(padded_ext[0] - extents[0]) / 2, (padded_ext[1] - extents[1]) / 2,
                              (padded_ext[2] - extents[2]) / 2};
  // Every buffer size is checked before anything is made.
  const int64_t padded_count = checked_count(padded_ext[0], padded_ext[1], padded_ext[2]);
  const int64_t acc_count = checked_count(padded_ext[0], padded_ext[1], padded_ext[2], C);
  const int64_t patch_count = checked_count(pz, py, px);
  const int64_t score_count = checked_count(pz, py, px, C);

  const std::vector<int64_t> zs = tile_starts(padded_ext[0], pz, step);
  const std::vector<int64_t> ys = tile_starts(padded_ext[1], py, step);
  const std::vector<int64_t> xs = tile_starts(padded_ext[2], px, step);
  const int64_t tiles = checked_count(static_cast<int64_t>(zs.size()),
                                      static_cast<int64_t>(ys.size()),
                                      static_cast<int64_t>(xs.size()));
  const size_t folds = model_paths.size();
  log_info("infer",
           "image (Z,Y,X) (%lld,%lld,%lld)  patch (%lld,%lld,%lld)  step %.2f  tiles %lld  "
           "weights %zu  backend %s",
           static_cast<long long>(padded_ext[0]), static_cast<long long>(padded_ext[1]),
           static_cast<long long>(padded_ext[2]), static_cast<long long>(pz),
           static_cast<long long>(py), static_cast<long long>(px), static_cast<double>(step),
           static_cast<long long>(tiles), folds, backend_name());

  // The threads setting, but no more threads than the larger of the class count and the
  // machine's cores: a very large setting must not ask for a team of thousands of threads.
  const int64_t workers =
      std::min(worker_count(threads), std::max<int64_t>(C, worker_count(0)));
  // Made once the first model has confirmed the class count. A volume that fills the padded
  // grid is read in place.
  const bool needs_padding = padded_count != volume_count;
  Volume padded;
  const Volume& source = needs_padding ? padded : volume;
  FloatBuffer gaussian, weight_sum, patch_buf, scores;
  ClassVolume acc;

  for (size_t f = 0; f < folds; ++f) {
    const std::string& path = model_paths[f];
    log_info("weight", "%zu/%zu  %s", f + 1, folds, path.c_str());
    const Clock::time_point made_from = Clock::now();
    rest_host_threads();
    std::unique_ptr<Engine> engine = make(path, patch, threads, device, options, verbose);
    if (diagnostics_requested()) {
      std::fprintf(stderr, "[sliding] fold %zu make_engine (model load + session + resize): %.1f ms\n",
                   f, ms_between(made_from, Clock::now()));
    }
    if (!engine) {
      throw std::runtime_error("fold " + std::to_string(f) + " (" + path +
                               "): the engine factory returned no engine");
    }
    const int64_t declared = engine->num_classes();
    if (declared != C) {
      throw std::runtime_error("fold " + std::to_string(f) + " (" + path +
                               ") declares num_classes=" + std::to_string(declared) +
                               " but caller passed num_classes=" + std::to_string(C));
    }

    if (f == 0) {
      // The score buffer is checked where it is made: an engine that lends its scores needs none.
      check_buffers_fit(as_size(acc_count) + as_size(padded_count) * (needs_padding ? 2 : 1) +
                        as_size(patch_count) * 2);
      if (needs_padding) {
        padded.nz = padded_ext[0];
        padded.ny = padded_ext[1];
        padded.nx = padded_ext[2];
        pad_volume(volume, padded, workers);
      }
      gaussian = gaussian_weights(patch, 0.125f, 10.0f, static_cast<int32_t>(workers));
      // Not zeroed: the first fold's tiles write where they first cover the grid (zeroed below
      // when the device accumulates instead).
      acc.samples.resize(as_size(acc_count));
      acc.nc = C;
      acc.nz = padded_ext[0];
      acc.ny = padded_ext[1];
      acc.nx = padded_ext[2];
      zero_fill(weight_sum, padded_count, workers);
      // Every tile's gather writes the whole patch before the engine reads it.
      patch_buf.resize(as_size(patch_count));
    }

    const bool diagnostics = diagnostics_requested();
    bool on_device = false;
    if (engine->can_accumulate()) on_device = engine->begin(padded_ext, gaussian.data());
    if (f == 0 && on_device) zero_fill(acc.samples, acc_count, workers);
    if (diagnostics && engine->can_accumulate()) {
      std::fprintf(stderr, "[sliding] fold %zu GPU accumulation: %s\n", f,
                   on_device ? "ON" : "begin() failed -> host path");
    }

    double gather_ms = 0.0, engine_ms = 0.0, accumulate_ms = 0.0;
    int64_t done = 0;
    TileAccumulation tile{acc.samples.data(), nullptr, gaussian.data(), C, pz, py, px,
                          0, 0, 0, padded_ext[0], padded_ext[1], padded_ext[2]};
    for (size_t a = 0; a < zs.size(); ++a) {
      for (size_t b = 0; b < ys.size(); ++b) {
        for (size_t c = 0; c < xs.size(); ++c) {
          const int64_t tz = zs[a], ty = ys[b], tx = xs[c];
          check_interrupt();
          const Clock::time_point t0 = Clock::now();
          gather_patch(source, patch, tz, ty, tx, patch_buf.data(), workers);
          rest_host_threads();
          const Clock::time_point t1 = Clock::now();
          if (on_device) {
            engine->accumulate(patch_buf.data(), tz, ty, tx);
          } else {
            // Scores that the engine lends are read where they are; others are copied into the
            // score buffer, made (every value written by run_tile) when first needed.
            Engine::ScoreView view = engine->run_tile_in_place(patch_buf.data());
            if (view.data == nullptr) {
              if (scores.size() < as_size(score_count)) check_buffers_fit(as_size(score_count));
              scores.resize(as_size(score_count));
              engine->run_tile(patch_buf.data(), scores.data());
              view = Engine::ScoreView{scores.data(), false};
            }
            tile.scores = view.data;
            tile.channels_last = view.channels_last;
          }
          const Clock::time_point t2 = Clock::now();
          if (on_device) {
            if (f == 0) {
              add_tile_weights(weight_sum.data(), gaussian.data(), patch, tz, ty, tx, padded_ext,
                               workers);
            }
          } else {
            tile.tz = tz;
            tile.ty = ty;
            tile.tx = tx;
            tile.weight_sum = f == 0 ? weight_sum.data() : nullptr;
            tile.first_cover = f == 0;
            tile.covered[0] = covered_before(zs, a, pz);
            tile.covered[1] = covered_before(ys, b, py);
            tile.covered[2] = covered_before(xs, c, px);
            // Damaged weights (NaN or infinite) would turn every label into 0 without a word.
            // The scores are checked as they are added; the call ends, so the sums do not
            // matter then.
            const bool finite = accumulate_tile(tile, workers);
            check_interrupt();
            if (!finite) {
              throw std::runtime_error("fold " + std::to_string(f) + " (" + path +
                                       "): the model's scores are not finite numbers (NaN or "
                                       "Inf); its weights are damaged or unusable");
            }
          }
          const Clock::time_point t3 = Clock::now();
          gather_ms += ms_between(t0, t1);
          engine_ms += ms_between(t1, t2);
          accumulate_ms += ms_between(t2, t3);
          ++done;
          log_progress("tile", done, tiles);
        }
      }
    }
    if (on_device) {
      const Clock::time_point t0 = Clock::now();
      engine->end(acc.samples.data());
      engine_ms += ms_between(t0, Clock::now());
    }
    if (diagnostics) {
      const double per = static_cast<double>(std::max<int64_t>(1, tiles));
      std::fprintf(stderr,
                   "\n[sliding] fold %zu CPU/GPU split over %lld tiles:\n"
                   "  patch gather (CPU)      : %8.1f ms  (%6.1f ms/tile)\n"
                   "  run_tile (GPU+xfer)     : %8.1f ms  (%6.1f ms/tile)\n"
                   "  gaussian accumulate(CPU): %8.1f ms  (%6.1f ms/tile)\n",
                   f, static_cast<long long>(tiles), gather_ms, gather_ms / per, engine_ms,
                   engine_ms / per, accumulate_ms, accumulate_ms / per);
    }
    // The engine is destroyed here, before the next fold's is made.
  }

  // Only the accumulator and the weight sum are needed from here on; normalising and cropping
  // in place means the result takes no second class volume.
  release(scores);
  release(patch_buf);
  release(padded.samples);
  release(gaussian);
  normalize_and_crop(acc, weight_sum, static_cast<int64_t>(folds), extents, offsets, workers);
  rest_host_threads();
  check_interrupt();
  release(weight_sum);
  // A cropped result much smaller than the padded grid gives the surplus back when a copy of it
  // fits in what the released score buffer held, so the peak does not rise.
  if (acc.samples.size() < as_size(acc_count) && acc.samples.size() <= as_size(score_count)) {
    acc.samples.shrink_to_fit();
    release_idle_blocks();
  }
  return acc;
}

}  // namespace zorp
