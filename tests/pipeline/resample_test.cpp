#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "pipeline/resample.hpp"
#include "pipeline/vector512.hpp"

namespace {

using zorp::Volume;

Volume make_volume(int64_t nz, int64_t ny, int64_t nx, uint32_t seed) {
  Volume v;
  v.reset(nz, ny, nx);
  uint32_t s = seed;
  for (float& f : v.samples) {
    s = s * 1664525u + 1013904223u;
    f = static_cast<float>(static_cast<int32_t>(s >> 8) % 20000) * 0.013f;
  }
  return v;
}

bool same_bits(const Volume& a, const Volume& b) {
  return a.nz == b.nz && a.ny == b.ny && a.nx == b.nx && a.samples.size() == b.samples.size() &&
         std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0;
}

// A volume holding `values` along one axis (0 = Z, 1 = Y, 2 = X) and extent 2 along the others.
Volume along(int axis, const std::vector<float>& values) {
  const int64_t n = static_cast<int64_t>(values.size());
  Volume v;
  v.reset(axis == 0 ? n : 2, axis == 1 ? n : 2, axis == 2 ? n : 2);
  for (int64_t z = 0; z < v.nz; ++z) {
    for (int64_t y = 0; y < v.ny; ++y) {
      for (int64_t x = 0; x < v.nx; ++x) {
        const int64_t i = axis == 0 ? z : (axis == 1 ? y : x);
        v.samples[static_cast<size_t>((z * v.ny + y) * v.nx + x)] = values[static_cast<size_t>(i)];
      }
    }
  }
  return v;
}

// A straightforward evaluation of the same definitions: per axis the half-voxel mapping with
// clamped taps; cubic separably X, then Y, then Z; linear in one step.
struct Tap {
  int64_t c;
  float t;
};
Tap tap(int64_t i, int64_t m, int64_t n) {
  const double x = (static_cast<double>(i) + 0.5) * (static_cast<double>(n) / m) - 0.5;
  const int64_t c = static_cast<int64_t>(std::floor(x));
  return {c, static_cast<float>(x - c)};
}
int64_t clamp(int64_t k, int64_t n) { return k < 0 ? 0 : (k >= n ? n - 1 : k); }
float cubic(float p0, float p1, float p2, float p3, float t) {
  const float t2 = t * t, t3 = t2 * t;
  const float a = ((2.0f * p0 - 5.0f * p1) + 4.0f * p2) - p3;
  const float b = (p2 - p0) * t + 2.0f * p1;
  const float c = ((3.0f * p1 - p0) - 3.0f * p2) + p3;
  return ((a * t2 + b) + c * t3) * 0.5f;
}

// One cubic pass along `axis` (0 = Z, 1 = Y, 2 = X) of a volume with extents n, to m samples.
std::vector<float> reference_pass(const std::vector<float>& in, int64_t n[3], int axis, int64_t m) {
  int64_t e[3] = {n[0], n[1], n[2]};
  e[axis] = m;
  std::vector<float> out(static_cast<size_t>(e[0] * e[1] * e[2]));
  for (int64_t z = 0; z < e[0]; ++z)
    for (int64_t y = 0; y < e[1]; ++y)
      for (int64_t x = 0; x < e[2]; ++x) {
        int64_t p[3] = {z, y, x};
        const Tap tp = tap(p[axis], m, n[axis]);
        float s[4];
        for (int k = 0; k < 4; ++k) {
          p[axis] = clamp(tp.c - 1 + k, n[axis]);
          s[k] = in[static_cast<size_t>((p[0] * n[1] + p[1]) * n[2] + p[2])];
        }
        out[static_cast<size_t>((z * e[1] + y) * e[2] + x)] = cubic(s[0], s[1], s[2], s[3], tp.t);
      }
  n[axis] = m;
  return out;
}

std::vector<float> reference_cubic(const Volume& in, int64_t zo, int64_t yo, int64_t xo) {
  int64_t n[3] = {in.nz, in.ny, in.nx};
  const std::vector<float> t1 =
      reference_pass(std::vector<float>(in.samples.begin(), in.samples.end()), n, 2, xo);
  const std::vector<float> t2 = reference_pass(t1, n, 1, yo);
  return reference_pass(t2, n, 0, zo);
}

std::vector<float> reference_linear(const Volume& in, int64_t zo, int64_t yo, int64_t xo) {
  std::vector<float> out(static_cast<size_t>(zo * yo * xo));
  auto at = [&](int64_t z, int64_t y, int64_t x) {
    return in.samples[static_cast<size_t>((z * in.ny + y) * in.nx + x)];
  };
  for (int64_t z = 0; z < zo; ++z)
    for (int64_t y = 0; y < yo; ++y)
      for (int64_t x = 0; x < xo; ++x) {
        const Tap pz = tap(z, zo, in.nz), py = tap(y, yo, in.ny), px = tap(x, xo, in.nx);
        const int64_t lz = clamp(pz.c, in.nz), hz = clamp(pz.c + 1, in.nz);
        const int64_t ly = clamp(py.c, in.ny), hy = clamp(py.c + 1, in.ny);
        const int64_t lx = clamp(px.c, in.nx), hx = clamp(px.c + 1, in.nx);
        const float fx = px.t, fy = py.t, fz = pz.t;
        auto row = [&](int64_t zz, int64_t yy) {
          return (1.0f - fx) * at(zz, yy, lx) + fx * at(zz, yy, hx);
        };
        out[static_cast<size_t>((z * yo + y) * xo + x)] =
            (row(lz, hy) * fy + row(lz, ly) * (1.0f - fy)) * (1.0f - fz) +
            (row(hz, hy) * fy + row(hz, ly) * (1.0f - fy)) * fz;
      }
  return out;
}

TEST(Resample, KnownRowsAlongEachAxis) {
  struct Case {
    std::vector<float> in;
    std::vector<float> cubic, linear;
  } cases[] = {
      {{0, 1, 2, 3}, {0.4375f, 2.5625f}, {0.5f, 2.5f}},
      {{0, 1}, {-0.0703125f, 0.203125f, 0.796875f, 1.0703125f}, {0, 0.25f, 0.75f, 1}},
      {{5}, {5, 5, 5}, {5, 5, 5}},  // one sample: constant along the axis
  };
  for (const auto& c : cases) {
    for (int axis = 0; axis < 3; ++axis) {
      const Volume in = along(axis, c.in);
      const int64_t m = static_cast<int64_t>(c.cubic.size());
      const int64_t zo = axis == 0 ? m : 2, yo = axis == 1 ? m : 2, xo = axis == 2 ? m : 2;
      EXPECT_TRUE(same_bits(zorp::resample_volume(in, zo, yo, xo), along(axis, c.cubic)))
          << "cubic, " << c.in.size() << " -> " << m << " along axis " << axis;
      EXPECT_TRUE(same_bits(zorp::resample_volume_linear(in, zo, yo, xo), along(axis, c.linear)))
          << "linear, " << c.in.size() << " -> " << m << " along axis " << axis;
    }
  }
}

TEST(Resample, AxisTaps) {
  const zorp::AxisTaps up = zorp::axis_taps(4, 2);
  EXPECT_EQ(up.i0, (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(up.i1, (std::vector<int64_t>{0, 0, 0, 1}));
  EXPECT_EQ(up.i2, (std::vector<int64_t>{0, 1, 1, 1}));
  EXPECT_EQ(up.i3, (std::vector<int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(up.t, (std::vector<float>{0.75f, 0.25f, 0.75f, 0.25f}));
  const zorp::AxisTaps down = zorp::axis_taps(2, 4);
  EXPECT_EQ(down.i0, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(down.i3, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(down.t, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_THROW(zorp::axis_taps(3, 0), std::runtime_error);
  EXPECT_TRUE(zorp::axis_taps(0, 0).t.empty());
}

TEST(Resample, EqualExtentsReproduceTheInput) {
  const Volume in = make_volume(5, 17, 23, 7);
  EXPECT_EQ(zorp::resample_volume(in, 5, 17, 23).samples, in.samples);
  EXPECT_EQ(zorp::resample_volume_linear(in, 5, 17, 23).samples, in.samples);
}

// Leaves freed NaN-filled storage of n samples behind, which the allocator tends to hand to the
// next request of that size: a result sample that a pass fails to write then shows as NaN.
void leave_dirty_storage(size_t n) {
  zorp::FloatBuffer dirty(n, std::nanf(""));
  zorp::release(dirty);
}

// Both functions against the definitions, bit for bit, with 1 and with 4 threads, for shapes on
// both sides of the 4096-line threshold of each pass, each result in storage that held NaNs.
TEST(Resample, BitExactForAnyThreadCount) {
  struct Case {
    int64_t in[3], out[3];
  } cases[] = {
      {{64, 64, 64}, {64, 64, 64}},  // 4096 lines in every pass: all on the calling thread
      {{65, 64, 64}, {64, 64, 64}},  // X and Y passes in parallel, Z not
      {{40, 50, 60}, {30, 70, 80}},  // only Z in parallel
      {{70, 66, 65}, {50, 90, 81}},  // all in parallel, up- and downsampling
      {{3, 1, 9}, {65, 64, 5}},      // linear: 65*64 output lines
      // Rows along x in vectors of sixteen outputs, each read from 32 inputs: the working grid
      // back to a coarser box (with a tail of 5), rows shorter than a vector, chunks whose taps
      // span more than 32 inputs (computed one by one) next to chunks that do not, one input.
      {{2, 3, 341}, {3, 2, 261}},
      {{2, 2, 7}, {3, 3, 11}},
      {{2, 2, 40}, {2, 3, 19}},
      {{2, 2, 300}, {2, 2, 21}},
      {{2, 2, 1}, {2, 2, 37}},
  };
  const int saved = omp_get_max_threads();
  struct Restore {
    int threads;
    ~Restore() {
      zorp::set_vector512_for_testing(true);
      omp_set_num_threads(threads);
    }
  } restore{saved};
  for (const auto& c : cases) {
    const Volume in = make_volume(c.in[0], c.in[1], c.in[2], 99);
    const std::vector<float> cubic = reference_cubic(in, c.out[0], c.out[1], c.out[2]);
    const std::vector<float> linear = reference_linear(in, c.out[0], c.out[1], c.out[2]);
    // Four threads also with the plain loops in place of the sixteen-wide ones.
    for (int run : {1, 4, -4}) {
      const int threads = run < 0 ? -run : run;
      zorp::set_vector512_for_testing(run > 0);
      omp_set_num_threads(threads);
      leave_dirty_storage(cubic.size());
      const Volume rc = zorp::resample_volume(in, c.out[0], c.out[1], c.out[2]);
      leave_dirty_storage(linear.size());
      const Volume rl = zorp::resample_volume_linear(in, c.out[0], c.out[1], c.out[2]);
      ASSERT_EQ(rc.samples.size(), cubic.size());
      EXPECT_EQ(std::memcmp(rc.samples.data(), cubic.data(), cubic.size() * sizeof(float)), 0)
          << "cubic " << c.in[0] << "x" << c.in[1] << "x" << c.in[2] << ", " << threads
          << " threads" << (run < 0 ? ", plain loops" : "");
      EXPECT_EQ(std::memcmp(rl.samples.data(), linear.data(), linear.size() * sizeof(float)), 0)
          << "linear " << c.in[0] << "x" << c.in[1] << "x" << c.in[2] << ", " << threads
          << " threads" << (run < 0 ? ", plain loops" : "");
    }
  }
}

TEST(Resample, EmptyTargetOrEmptyInputGivesZeros) {
  const Volume in = make_volume(4, 5, 6, 3);
  for (const auto& f : {zorp::resample_volume, zorp::resample_volume_linear}) {
    const Volume none = f(in, 3, 0, 7);
    EXPECT_EQ(none.nz, 3);
    EXPECT_EQ(none.ny, 0);
    EXPECT_EQ(none.nx, 7);
    EXPECT_TRUE(none.samples.empty());

    // An input without samples along an axis has nothing to interpolate: the result keeps its
    // extents and zeros, and nothing outside the input is read.
    for (int axis = 0; axis < 3; ++axis) {
      Volume empty;
      empty.reset(axis == 0 ? 0 : 4, axis == 1 ? 0 : 4, axis == 2 ? 0 : 4);
      const Volume out = f(empty, 3, 2, 5);
      EXPECT_EQ(out.samples, zorp::FloatBuffer(30, 0.0f)) << axis;
    }
  }
}

TEST(Resample, RejectsBadVolumesAndOverflowingExtents) {
  Volume broken = make_volume(2, 2, 2, 1);
  broken.samples.resize(7);
  const int64_t huge = int64_t{1} << 40;
  for (const auto& f : {zorp::resample_volume, zorp::resample_volume_linear}) {
    EXPECT_THROW(f(broken, 2, 2, 2), std::runtime_error);
    EXPECT_THROW(f(make_volume(2, 2, 2, 1), huge, huge, huge), std::runtime_error);
  }
}

}  // namespace
