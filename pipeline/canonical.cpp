#include "pipeline/canonical.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "pipeline/interrupt.hpp"

namespace zorp {

namespace {

// Below this many elements a copy is not worth handing to threads.
constexpr int64_t kParallelElements = int64_t(1) << 16;

// Where the input element (k, j, i) lies in the canonical buffer: base + k*step[0] + j*step[1] +
// i*step[2]. A mirrored axis has a negative step and moves the base to its far end.
struct Placement {
  int64_t d[3] = {0, 0, 0};     // input extents
  int64_t e[3] = {0, 0, 0};     // canonical extents, x, y, z
  int64_t step[3] = {0, 0, 0};  // signed canonical stride of each input axis
  int64_t base = 0;
  int64_t count = 0;
};

void check_codes(const AxisCodes& codes) {
  bool seen[3] = {false, false, false};
  for (int a = 0; a < 3; ++a) {
    const int32_t ax = codes.axis[a];
    if (ax < 0 || ax > 2 || seen[ax]) {
      throw std::runtime_error("axis codes (" + std::to_string(codes.axis[0]) + "," +
                               std::to_string(codes.axis[1]) + "," +
                               std::to_string(codes.axis[2]) +
                               ") are not a permutation of the three axes");
    }
    seen[ax] = true;
  }
}

Placement place(const AxisCodes& codes, int64_t d0, int64_t d1, int64_t d2) {
  check_codes(codes);
  Placement p;
  p.d[0] = d0;
  p.d[1] = d1;
  p.d[2] = d2;
  for (int a = 0; a < 3; ++a) p.e[codes.axis[a]] = p.d[a];
  p.count = checked_count(p.e[2], p.e[1], p.e[0]);  // also rejects a negative extent
  // Nothing is copied then, and the strides of the other axes need not fit in 64 bits.
  if (p.count == 0) return p;
  const int64_t stride[3] = {1, p.e[0], p.e[0] * p.e[1]};
  for (int a = 0; a < 3; ++a) {
    const int64_t s = stride[codes.axis[a]];
    if (codes.flip[a] == 1) {
      p.step[a] = s;
    } else {
      p.step[a] = -s;
      p.base += (p.d[a] - 1) * s;
    }
  }
  return p;
}

// Element conversion: to single precision on the way in, unchanged on the way out. A sample
// that is not finite (NaN, an infinity, or a double beyond single precision) becomes 0, i.e.
// background: scans masked with NaN outside the head must not poison the statistics.
template <class To, class From>
inline To convert(From v) {
  if constexpr (std::is_floating_point_v<From>) {
    const float f = static_cast<float>(v);
    return std::isfinite(f) ? f : 0.0f;
  } else if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (std::is_same_v<From, uint32_t>) {
    return static_cast<To>(static_cast<int64_t>(v));
  } else {
    return static_cast<To>(v);
  }
}

// to[i] = from[i*dir] for i < n, dir = +1 or -1; split so that each loop has a fixed direction.
template <class To, class From>
inline void copy_run(const From* from, int64_t dir, To* to, int64_t n) {
  if (dir == 1) {
    for (int64_t i = 0; i < n; ++i) to[i] = convert<To>(from[i]);
  } else {
    for (int64_t i = 0; i < n; ++i) to[i] = convert<To>(from[-i]);
  }
}

// to[i*dir] = from[i*stride] for i < n, dir = +1 or -1.
template <class To, class From>
inline void scatter_run(const From* from, int64_t stride, To* to, int64_t dir, int64_t n) {
  if (dir == 1) {
    for (int64_t i = 0; i < n; ++i) to[i] = convert<To>(from[i * stride]);
  } else {
    for (int64_t i = 0; i < n; ++i) to[-i] = convert<To>(from[i * stride]);
  }
}

// Copies between the array in input order (`in`, contiguous along input axis 0) and the array
// in canonical order (`canon`, contiguous along whichever input axis becomes canonical x), in the
// direction kToCanonical says. Every element of the destination is written exactly once.
//
// When input axis 0 becomes canonical x the rows of both sides coincide (possibly reversed).
// Otherwise the copy transposes: it goes through tiles of tk elements along input axis 0 by tu
// along the axis u that becomes canonical x. Each tile reads its source runs contiguously into a
// staging buffer that stays in the first-level cache, converting on the way, and writes its
// destination runs contiguously from it, so each memory row is touched once per tile whatever
// the strides. Long canonical runs (tu) matter most: they are what the hardware prefetchers
// follow across the widely spaced rows of the input's fastest axis.
template <bool kToCanonical, class In, class Canon>
void permute(In* in, Canon* canon, const Placement& p) {
  using T = std::remove_const_t<Canon>;  // staging type: the canonical element
  const int64_t d0 = p.d[0], d1 = p.d[1], d2 = p.d[2];
  // Slices of the outer axis go to the threads: they write disjoint parts of the destination. A
  // thread that sees an interrupt skips the rest of its slices; the copy stops after the loop.
  const bool parallel = d0 * d1 * d2 >= kParallelElements;
  if (p.step[0] == 1 || p.step[0] == -1) {
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t i = 0; i < d2; ++i) {
      if (interrupt_requested()) continue;
      for (int64_t j = 0; j < d1; ++j) {
        In* row = in + (i * d1 + j) * d0;
        Canon* crow = canon + p.base + j * p.step[1] + i * p.step[2];
        if constexpr (kToCanonical) {
          scatter_run(row, 1, crow, p.step[0], d0);
        } else {
          copy_run(crow, p.step[0], row, d0);
        }
      }
    }
    check_interrupt();
    return;
  }

  constexpr int64_t tk = 16;
  constexpr int64_t tu = 256;
  const int u = (p.step[1] == 1 || p.step[1] == -1) ? 1 : 2;
  const int w = 3 - u;
  const int64_t in_stride[3] = {1, d0, d0 * d1};
  const int64_t su = p.step[u];
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t iw = 0; iw < p.d[w]; ++iw) {
    if (interrupt_requested()) continue;
    T tile[tk * tu];
    In* in_w = in + iw * in_stride[w];
    Canon* canon_w = canon + p.base + iw * p.step[w];
    for (int64_t k0 = 0; k0 < d0; k0 += tk) {
      const int64_t kn = std::min(tk, d0 - k0);
      for (int64_t u0 = 0; u0 < p.d[u]; u0 += tu) {
        const int64_t un = std::min(tu, p.d[u] - u0);
        In* in_tile = in_w + u0 * in_stride[u] + k0;
        Canon* canon_tile = canon_w + k0 * p.step[0] + u0 * su;
        if constexpr (kToCanonical) {
          for (int64_t uu = 0; uu < un; ++uu) {
            copy_run(in_tile + uu * in_stride[u], 1, tile + uu * tk, kn);
          }
          for (int64_t kk = 0; kk < kn; ++kk) {
            scatter_run(tile + kk, tk, canon_tile + kk * p.step[0], su, un);
          }
        } else {
          for (int64_t kk = 0; kk < kn; ++kk) {
            copy_run(canon_tile + kk * p.step[0], su, tile + kk * tu, un);
          }
          for (int64_t uu = 0; uu < un; ++uu) {
            scatter_run(tile + uu, tu, in_tile + uu * in_stride[u], 1, kn);
          }
        }
      }
    }
  }
  check_interrupt();
}

template <class In>
void to_canonical_impl(const In* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                       Volume& out) {
  const Placement p = place(codes, d0, d1, d2);
  out.reset(p.e[2], p.e[1], p.e[0]);
  if (p.count == 0) return;
  if (data == nullptr) throw std::runtime_error("image data is missing");
  permute<true>(data, out.samples.data(), p);
}

template <class W>
void from_canonical_impl(const W* src, int64_t nz, int64_t ny, int64_t nx, int64_t d0, int64_t d1,
                         int64_t d2, const AxisCodes& codes, W* dst) {
  const Placement p = place(codes, d0, d1, d2);
  if (nx != p.e[0] || ny != p.e[1] || nz != p.e[2]) {
    throw std::runtime_error("canonical extents " + std::to_string(nz) + "x" + std::to_string(ny) +
                             "x" + std::to_string(nx) + " do not belong to the image's " +
                             std::to_string(d0) + "x" + std::to_string(d1) + "x" +
                             std::to_string(d2));
  }
  if (p.count == 0) return;
  if (src == nullptr || dst == nullptr) throw std::runtime_error("missing buffer for the output");
  permute<false>(dst, src, p);
}

}  // namespace

void check_affine(const Affine& affine) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      if (!std::isfinite(affine.m[r][c])) {
        throw std::runtime_error("affine element (" + std::to_string(r + 1) + "," +
                                 std::to_string(c + 1) + ") is not finite");
      }
    }
  }
  const AxisCodes codes = axis_codes(affine);
  for (int col = 0; col < 3; ++col) {
    if (affine.m[codes.axis[col]][col] == 0.0f) {
      throw std::runtime_error("affine gives image dimension " + std::to_string(col + 1) +
                               " a voxel size of 0");
    }
  }
}

AxisCodes axis_codes(const Affine& affine) {
  AxisCodes codes;
  bool taken[3] = {false, false, false};
  for (int col = 0; col < 3; ++col) {
    float best = -1.0f;
    int choice = -1;
    for (int row = 0; row < 3; ++row) {
      if (taken[row]) continue;
      const float mag = std::fabs(affine.m[row][col]);
      if (mag > best) {
        best = mag;
        choice = row;
      }
    }
    codes.axis[col] = choice;
    codes.flip[col] = (choice >= 0 && affine.m[choice][col] >= 0.0f) ? 1 : -1;
    if (choice >= 0) taken[choice] = true;
  }
  return codes;
}

void to_canonical(const double* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out) {
  to_canonical_impl(data, d0, d1, d2, codes, out);
}
void to_canonical(const float* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out) {
  to_canonical_impl(data, d0, d1, d2, codes, out);
}
void to_canonical(const int8_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out) {
  to_canonical_impl(data, d0, d1, d2, codes, out);
}
void to_canonical(const uint8_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out) {
  to_canonical_impl(data, d0, d1, d2, codes, out);
}
void to_canonical(const int16_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out) {
  to_canonical_impl(data, d0, d1, d2, codes, out);
}
void to_canonical(const uint16_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out) {
  to_canonical_impl(data, d0, d1, d2, codes, out);
}
void to_canonical(const int32_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out) {
  to_canonical_impl(data, d0, d1, d2, codes, out);
}
void to_canonical(const uint32_t* data, int64_t d0, int64_t d1, int64_t d2, const AxisCodes& codes,
                  Volume& out) {
  to_canonical_impl(data, d0, d1, d2, codes, out);
}

Affine canonical_affine(const Affine& affine, const AxisCodes& codes, const int64_t dims[3]) {
  check_codes(codes);
  Affine out;  // zeros with out.m[3][3] = 1
  float t[3] = {0.0f, 0.0f, 0.0f};
  for (int col = 0; col < 3; ++col) {
    const int a = codes.axis[col];
    const float f = static_cast<float>(codes.flip[col]);
    for (int r = 0; r < 3; ++r) out.m[r][a] = f * affine.m[r][col];
    if (codes.flip[col] == -1) {
      const float far_end = static_cast<float>(dims[col] - 1);
      for (int r = 0; r < 3; ++r) t[r] = t[r] + far_end * affine.m[r][col];
    }
  }
  for (int r = 0; r < 3; ++r) out.m[r][3] = affine.m[r][3] + t[r];
  return out;
}

void from_canonical(const uint8_t* src, int64_t nz, int64_t ny, int64_t nx, int64_t d0, int64_t d1,
                    int64_t d2, const AxisCodes& codes, uint8_t* dst) {
  from_canonical_impl(src, nz, ny, nx, d0, d1, d2, codes, dst);
}
void from_canonical(const uint32_t* src, int64_t nz, int64_t ny, int64_t nx, int64_t d0,
                    int64_t d1, int64_t d2, const AxisCodes& codes, uint32_t* dst) {
  from_canonical_impl(src, nz, ny, nx, d0, d1, d2, codes, dst);
}

}  // namespace zorp
