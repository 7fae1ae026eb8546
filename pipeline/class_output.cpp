#include "pipeline/class_output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "pipeline/crop.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/resample.hpp"
#include "pipeline/vector512.hpp"

namespace zorp {

const int8_t kSpmGroupTable[18] = {5, 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 3, 4, 0};

namespace {

int64_t voxels_of(const ClassVolume& v) { return v.nz * v.ny * v.nx; }

void check_spm_classes(bool spm, int64_t k) {
  if (spm && k != 18) {
    throw std::runtime_error("the 'spm' class groups need 18 classes, got " + std::to_string(k));
  }
}

// Softmax of one voxel's K values at a stride, in place.
void softmax_voxel(float* p, int64_t k, int64_t stride, float t, bool spm) {
  float m = p[0] * t;
  for (int64_t c = 1; c < k; ++c) {
    const float v = p[c * stride] * t;
    if (v > m) m = v;
  }
  float sum = 0.0f;
  if (std::isfinite(m)) {
    for (int64_t c = 0; c < k; ++c) {
      const float e = std::exp(p[c * stride] * t - m);
      p[c * stride] = e;
      sum += e;
    }
  } else {
    // The temperature is so small that x * t overflows (or is 0 * inf): take the limit, in which
    // the largest raw scores share all the weight.
    float mr = p[0];
    for (int64_t c = 1; c < k; ++c) {
      if (p[c * stride] > mr) mr = p[c * stride];
    }
    for (int64_t c = 0; c < k; ++c) {
      const float d = p[c * stride] - mr;
      const float e = d == 0.0f ? 1.0f : std::exp(d * t);
      p[c * stride] = e;
      sum += e;
    }
  }
  const float r = 1.0f / sum;
  for (int64_t c = 0; c < k; ++c) p[c * stride] *= r;
  if (spm) {
    float g[6] = {0, 0, 0, 0, 0, 0};
    for (int64_t c = 0; c < k; ++c) g[kSpmGroupTable[c]] += p[c * stride];
    for (int j = 0; j < 6; ++j) p[j * stride] = g[j];
  }
}

// Writes every value of a grid of `extents`, on all cores: in the box [lo, hi) the rows of `src`
// (row (z, y) of the box at src + (z * src_ny + y) * src_nx), `background` elsewhere. Values are
// copied as bytes: float scores go into a grid of 32-bit words unchanged.
template <typename Src, typename Dst>
void place_rows(const Src* src, int64_t src_ny, int64_t src_nx, const int64_t lo[3], const int64_t hi[3],
                const int64_t extents[3], Dst background, Dst* grid) {
  static_assert(sizeof(Src) == sizeof(Dst), "rows are copied element for element");
  const int64_t cy = extents[1], cx = extents[2];
  const int64_t bx = hi[2] - lo[2];
#pragma omp parallel for schedule(static)
  for (int64_t z = 0; z < extents[0]; ++z) {
    if (interrupt_requested()) continue;
    for (int64_t y = 0; y < cy; ++y) {
      Dst* row = grid + (z * cy + y) * cx;
      if (!fill_around_box(row, z, y, cx, lo, hi, background)) continue;
      std::memcpy(row + lo[2], src + ((z - lo[0]) * src_ny + (y - lo[1])) * src_nx,
                  static_cast<size_t>(bx) * sizeof(Dst));
    }
  }
}

// place_rows of a box-shaped plane set into the canonical grid at the placement's box.
template <typename Src, typename Dst>
void place_box(const Src* box, const OutputPlacement& pl, Dst background, Dst* grid) {
  place_rows(box, pl.hi[1] - pl.lo[1], pl.hi[2] - pl.lo[2], pl.lo, pl.hi, pl.canonical, background, grid);
}

}  // namespace

uint8_t voxel_label(const float* x, int64_t k, int64_t stride, bool spm) {
  float best = x[0];
  int64_t index = 0;
  for (int64_t c = 1; c < k; ++c) {
    if (x[c * stride] > best) {
      best = x[c * stride];
      index = c;
    }
  }
  if (!spm) return static_cast<uint8_t>(index & 0xFF);
  float g[6] = {0, 0, 0, 0, 0, 0};
  for (int64_t c = 0; c < k; ++c) g[kSpmGroupTable[c]] += std::exp(x[c * stride] - best);
  int group = 0;
  for (int j = 1; j < 6; ++j) {
    if (g[j] > g[group]) group = j;
  }
  return static_cast<uint8_t>(group);
}

namespace {

#if defined(ZORP_VECTOR512)
// voxel_label of sixteen voxels at a time, without the class groups: the first class with the
// largest score (a NaN never is larger), its number's low byte.
__attribute__((target("avx512f"))) void row_labels_avx512(const float* rows, int64_t k, int64_t n, uint8_t* out) {
  for (int64_t x = 0; x < n; x += 16) {
    const __mmask16 lanes = first_lanes(n - x);
    __m512 best = _mm512_maskz_loadu_ps(lanes, rows + x);
    __m512i index = _mm512_setzero_si512();
    for (int64_t c = 1; c < k; ++c) {
      const __m512 v = _mm512_maskz_loadu_ps(lanes, rows + c * n + x);
      const __mmask16 larger = _mm512_cmp_ps_mask(v, best, _CMP_GT_OQ);
      best = _mm512_mask_blend_ps(larger, best, v);
      index = _mm512_mask_blend_epi32(larger, index, _mm512_set1_epi32(static_cast<int>(c)));
    }
    _mm512_mask_cvtepi32_storeu_epi8(out + x, lanes, index);
  }
}
#endif

}  // namespace

void row_labels(const float* rows, int64_t k, int64_t n, bool spm, uint8_t* out) {
#if defined(ZORP_VECTOR512)
  if (!spm && has_avx512() && k <= (int64_t(1) << 31)) {
    row_labels_avx512(rows, k, n, out);
    return;
  }
#endif
  for (int64_t x = 0; x < n; ++x) out[x] = voxel_label(rows + x, k, n, spm);
}

void softmax_probabilities(ClassVolume& scores, float inv_t, bool spm) {
  check_spm_classes(spm, scores.nc);
  const int64_t n = voxels_of(scores);
  const int64_t k = scores.nc;
  float* data = scores.samples.data();
#pragma omp parallel for schedule(static)
  for (int64_t v = 0; v < n; ++v) softmax_voxel(data + v, k, n, inv_t, spm);
}

ClassVolume scores_to_box(ClassVolume&& working, const OutputPlacement& pl) {
  const int64_t bz = pl.hi[0] - pl.lo[0], by = pl.hi[1] - pl.lo[1], bx = pl.hi[2] - pl.lo[2];
  const int64_t box_voxels = checked_count(bz, by, bx);
  const int64_t n = voxels_of(working);
  ClassVolume box;
  box.nc = working.nc;
  box.nz = bz;
  box.ny = by;
  box.nx = bx;
  // Every value is written by the resampling below, so the buffer needs no zeros first.
  box.samples.resize(static_cast<size_t>(checked_count(working.nc, box_voxels, 1)));
  for (int64_t c = 0; c < working.nc; ++c) {
    resample_linear(working.samples.data() + c * n, working.nz, working.ny, working.nx,
                    box.samples.data() + c * box_voxels, bz, by, bx);
  }
  release(working.samples);
  return box;
}

void box_labels_to_input(const ClassVolume& box, const OutputPlacement& pl, bool spm, uint8_t* out) {
  check_spm_classes(spm, box.nc);
  const int64_t n = voxels_of(box);
  const uint8_t fill = static_cast<uint8_t>(fill_index(spm));
  std::vector<uint8_t> labels(static_cast<size_t>(n), fill);
  const float* scores = box.samples.data();
  const int64_t plane = box.ny * box.nx;
#pragma omp parallel for schedule(static)
  for (int64_t z = 0; z < box.nz; ++z) {
    if (interrupt_requested()) continue;
    for (int64_t v = z * plane; v < (z + 1) * plane; ++v) {
      labels[static_cast<size_t>(v)] = voxel_label(scores + v, box.nc, n, spm);
    }
  }
  // Every byte of the grid is written by place_box.
  std::unique_ptr<uint8_t[]> grid(
      new uint8_t[static_cast<size_t>(checked_count(pl.canonical[0], pl.canonical[1], pl.canonical[2]))]);
  place_box(labels.data(), pl, fill, grid.get());
  check_interrupt();
  from_canonical(grid.get(), pl.canonical[0], pl.canonical[1], pl.canonical[2], pl.dims[0],
                 pl.dims[1], pl.dims[2], pl.codes, out);
}

void labels_to_input(const ClassVolume& working, const OutputPlacement& pl, bool spm, uint8_t* out) {
  check_spm_classes(spm, working.nc);
  const int64_t k = working.nc;
  const int64_t n = voxels_of(working);
  const int64_t bz = pl.hi[0] - pl.lo[0], by = pl.hi[1] - pl.lo[1], bx = pl.hi[2] - pl.lo[2];
  const int64_t cz = pl.canonical[0], cy = pl.canonical[1], cx = pl.canonical[2];
  const int64_t grid_voxels = checked_count(cz, cy, cx);
  const bool in_box = bz > 0 && by > 0 && bx > 0;
  const uint8_t fill = static_cast<uint8_t>(fill_index(spm));
  // A working grid without samples resamples to zeros, as in resample_linear.
  const bool interpolate = in_box && n > 0;
  LinearTaps taps{};
  if (interpolate) taps = linear_taps(working.nz, working.ny, working.nx, bz, by, bx);
  // Each thread's box row of every class; zeros stand where nothing is interpolated. Made
  // here: nothing may throw inside the parallel region.
  const int64_t row_values = in_box ? checked_count(k, bx, 1) : 0;
  std::vector<float> rows(static_cast<size_t>(omp_get_max_threads()) * static_cast<size_t>(row_values));
  // Every byte of the grid is written below, on all threads.
  std::unique_ptr<uint8_t[]> grid(new uint8_t[static_cast<size_t>(grid_voxels)]);
  const float* scores = working.samples.data();
  // Each thread takes a band of rows and goes through it slice by slice: a slice's band reads
  // two working planes' rows, runs of consecutive rows the hardware follows, and the next slice
  // reads one of those planes again while it is still in the cache.
#pragma omp parallel
  {
    const int64_t team = omp_get_num_threads(), member = omp_get_thread_num();
    const int64_t y_first = cy * member / team, y_end = cy * (member + 1) / team;
    float* r = rows.data() + static_cast<size_t>(member) * static_cast<size_t>(row_values);
    for (int64_t z = 0; z < cz && y_first < y_end; ++z) {
      if (interrupt_requested()) break;
      const int64_t zb = z - pl.lo[0];
      for (int64_t y = y_first; y < y_end; ++y) {
        uint8_t* g = grid.get() + (z * cy + y) * cx;
        if (!fill_around_box(g, z, y, cx, pl.lo, pl.hi, fill)) continue;
        const int64_t yb = y - pl.lo[1];
        if (interpolate) {
          // Each class's rows are a stream of their own: the next row's are asked for now (the
          // band's first row of the next slice after its last).
          const bool last = y + 1 == y_end || yb + 1 == by;
          const int64_t next_zb = last ? zb + 1 : zb;
          const int64_t next_yb = last ? std::max<int64_t>(y_first - pl.lo[1], 0) : yb + 1;
          if (next_zb < bz && next_yb < by) {
            for (int64_t c = 0; c < k; ++c) prefetch_linear_row(scores + c * n, taps, next_zb, next_yb);
          }
          for (int64_t c = 0; c < k; ++c) linear_row(scores + c * n, taps, zb, yb, r + c * bx);
        }
        row_labels(r, k, bx, spm, g + pl.lo[2]);
      }
    }
  }
  check_interrupt();
  from_canonical(grid.get(), cz, cy, cx, pl.dims[0], pl.dims[1], pl.dims[2], pl.codes, out);
}

void box_probabilities_to_input(ClassVolume& box, const OutputPlacement& pl, float inv_t, bool spm,
                                int64_t out_classes, uint32_t* out) {
  softmax_probabilities(box, inv_t, spm);
  const int64_t n = voxels_of(box);
  const int64_t fill = fill_index(spm);
  const int64_t grid_voxels = checked_count(pl.canonical[0], pl.canonical[1], pl.canonical[2]);
  const int64_t out_voxels = pl.dims[0] * pl.dims[1] * pl.dims[2];
  // One canonical channel at a time: the same values as a full-grid buffer of every channel,
  // with a fraction of the memory. The grid holds the probabilities' bit patterns as 32-bit
  // words, which the reorientation copies unchanged.
  // Every word of the grid is written by place_box, for each channel.
  std::unique_ptr<uint32_t[]> grid(new uint32_t[static_cast<size_t>(grid_voxels)]);
  uint32_t one = 0;
  const float one_f = 1.0f;
  std::memcpy(&one, &one_f, sizeof one);
  for (int64_t c = 0; c < out_classes; ++c) {
    place_box(box.samples.data() + c * n, pl, c == fill ? one : 0u, grid.get());
    check_interrupt();
    from_canonical(grid.get(), pl.canonical[0], pl.canonical[1], pl.canonical[2], pl.dims[0],
                   pl.dims[1], pl.dims[2], pl.codes, out + c * out_voxels);
  }
}

UpsampleGrid upsample_grid(const OutputPlacement& pl, const Affine& a, const float voxel[3],
                           float spacing, const int64_t working[3]) {
  UpsampleGrid g;
  const float spacings[3] = {spacing, spacing, spacing};
  const std::array<int64_t, 3> full = target_extents(pl.canonical, voxel, spacings);
  for (int i = 0; i < 3; ++i) {
    g.extents[i] = full[static_cast<size_t>(i)];
    g.origin[i] = std::llround(static_cast<double>(pl.lo[i]) * static_cast<double>(voxel[i]) /
                               static_cast<double>(spacing));
    g.end[i] = std::min(g.origin[i] + working[i], g.extents[i]);
  }
  // Columns 0, 1, 2 of the canonical affine are world x, y, z; voxel[] is ordered Z, Y, X.
  const float kx = spacing / voxel[2];
  const float ky = spacing / voxel[1];
  const float kz = spacing / voxel[0];
  for (int r = 0; r < 3; ++r) {
    g.affine.m[r][0] = a.m[r][0] * kx;
    g.affine.m[r][1] = a.m[r][1] * ky;
    g.affine.m[r][2] = a.m[r][2] * kz;
    const float sx = (a.m[r][0] * 0.5f) * (kx - 1.0f);
    const float sy = (a.m[r][1] * 0.5f) * (ky - 1.0f);
    const float sz = (a.m[r][2] * 0.5f) * (kz - 1.0f);
    g.affine.m[r][3] = ((sx + sy) + sz) + a.m[r][3];
  }
  g.affine.m[3][0] = 0.0f;
  g.affine.m[3][1] = 0.0f;
  g.affine.m[3][2] = 0.0f;
  g.affine.m[3][3] = 1.0f;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      if (!std::isfinite(g.affine.m[r][c])) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "opts.upsample: the output grid has no finite affine (voxel sizes %g, %g, %g mm against "
                      "opts.spacing=%g mm)",
                      static_cast<double>(voxel[2]), static_cast<double>(voxel[1]), static_cast<double>(voxel[0]),
                      static_cast<double>(spacing));
        throw std::runtime_error(text);
      }
    }
  }
  return g;
}

void upsampled_labels(const ClassVolume& working, const UpsampleGrid& g, bool spm, uint8_t* out) {
  check_spm_classes(spm, working.nc);
  const int64_t fz = g.extents[0], fy = g.extents[1], fx = g.extents[2];
  checked_count(fz, fy, fx);
  const int64_t n = voxels_of(working);
  const uint8_t fill = static_cast<uint8_t>(fill_index(spm));
  const float* scores = working.samples.data();
  // Every byte of the output is written, on all cores: the labels where the working grid lies,
  // the fill elsewhere.
#pragma omp parallel for schedule(static)
  for (int64_t z = 0; z < fz; ++z) {
    if (interrupt_requested()) continue;
    for (int64_t y = 0; y < fy; ++y) {
      uint8_t* row = out + (z * fy + y) * fx;
      if (!fill_around_box(row, z, y, fx, g.origin, g.end, fill)) continue;
      const int64_t v0 = ((z - g.origin[0]) * working.ny + (y - g.origin[1])) * working.nx - g.origin[2];
      for (int64_t x = g.origin[2]; x < g.end[2]; ++x) row[x] = voxel_label(scores + v0 + x, working.nc, n, spm);
    }
  }
}

void upsampled_probabilities(ClassVolume& working, const UpsampleGrid& g, float inv_t, bool spm,
                             int64_t out_classes, float* out) {
  softmax_probabilities(working, inv_t, spm);
  const int64_t grid_voxels = checked_count(g.extents[0], g.extents[1], g.extents[2]);
  const int64_t n = voxels_of(working);
  const int64_t fill = fill_index(spm);
  for (int64_t c = 0; c < out_classes; ++c) {
    place_rows(working.samples.data() + c * n, working.ny, working.nx, g.origin, g.end, g.extents,
               c == fill ? 1.0f : 0.0f, out + c * grid_voxels);
    check_interrupt();
  }
}

}  // namespace zorp
