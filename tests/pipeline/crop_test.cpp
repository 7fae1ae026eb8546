/*
 * Tests the crop header's foreground cropping, volume reset, z-score normalization, storage-order
 * moments and target extents. A sample counts as foreground unless it compares equal to zero, so
 * -0.0 is background while negative, NaN and denormal samples are foreground. A crop box is
 * half-open per axis, and its volume holds a copy of the input inside that box. The large-volume
 * cases pass the sizes that the code's comments tie to threaded work, and their results are
 * checked bit for bit against single-threaded sums in storage order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "pipeline/crop.hpp"

namespace {

using zorp::Volume;

// Used both as a foreground sample and to show that one NaN spreads through normalization.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Building through reset means every test starts from zero-filled samples, which VolumeReset
// checks.
Volume zeros(int64_t nz, int64_t ny, int64_t nx) {
  Volume v;
  v.reset(nz, ny, nx);
  return v;
}

// Samples are stored with x fastest: (2, 3, 33) in a 4 x 5 x 37 volume is (2 * 5 + 3) * 37 + 33 =
// 514. It returns a reference, so tests write through it.
float& at(Volume& v, int64_t z, int64_t y, int64_t x) {
  return v.samples[static_cast<size_t>((z * v.ny + y) * v.nx + x)];
}

// Each hi is one past the last foreground index, so the crop's extents must equal hi - lo and its
// sample count their product.
void expect_box(const zorp::ForegroundCrop& c, int64_t z0, int64_t z1, int64_t y0, int64_t y1,
                int64_t x0, int64_t x1) {
  EXPECT_EQ(c.z_lo, z0);
  EXPECT_EQ(c.z_hi, z1);
  EXPECT_EQ(c.y_lo, y0);
  EXPECT_EQ(c.y_hi, y1);
  EXPECT_EQ(c.x_lo, x0);
  EXPECT_EQ(c.x_hi, x1);
  EXPECT_EQ(c.volume.nz, z1 - z0);
  EXPECT_EQ(c.volume.ny, y1 - y0);
  EXPECT_EQ(c.volume.nx, x1 - x0);
  EXPECT_EQ(c.volume.samples.size(), static_cast<size_t>((z1 - z0) * (y1 - y0) * (x1 - x0)));
}

TEST(CropToForeground, SingleSampleGivesOneVoxelBox) {
  struct Case {
    const char* name;
    float value;
  } cases[] = {{"positive", 3.0f}, {"negative", -2.0f}, {"NaN", kNaN}, {"tiny", 1e-45f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v = zeros(4, 5, 37);  // rows longer than one scanning block
    at(v, 2, 3, 33) = c.value;
    // -0.0 compares equal to zero, so it must not widen the box beyond [2,3) x [3,4) x [33,34).
    at(v, 1, 1, 1) = -0.0f;  // background
    const zorp::ForegroundCrop crop = zorp::crop_to_foreground(v);
    expect_box(crop, 2, 3, 3, 4, 33, 34);
    // NaN never equals itself, so the copied sample is checked with isnan instead.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(crop.volume.samples[0]));
    } else {
      EXPECT_EQ(crop.volume.samples[0], c.value);
    }
  }
}

TEST(CropToForeground, NoForegroundKeepsTheWholeVolume) {
  Volume v = zeros(3, 4, 5);
  at(v, 1, 2, 3) = -0.0f;
  const zorp::ForegroundCrop crop = zorp::crop_to_foreground(v);
  expect_box(crop, 0, 3, 0, 4, 0, 5);
  ASSERT_EQ(crop.volume.samples.size(), v.samples.size());
  // Index (1 * 4 + 2) * 5 + 3 = 33; the sign bit shows the crop copied -0.0 as it was rather than
  // writing a fresh zero.
  EXPECT_TRUE(std::signbit(crop.volume.samples[static_cast<size_t>((1 * 4 + 2) * 5 + 3)]));
}

TEST(CropToForeground, BoxSpansAllForegroundAndCopiesItsRows) {
  Volume v = zeros(6, 7, 40);
  for (size_t n = 0; n < v.samples.size(); ++n) {
    if (n % 3 == 0) v.samples[n] = 0.0f;
  }
  // Three samples whose extremes differ per axis; every other sample in the box gets a value.
  at(v, 1, 5, 20) = 1.0f;
  at(v, 4, 2, 3) = 2.0f;
  at(v, 3, 4, 35) = 3.0f;
  // Values are added only inside the expected box [1,5) x [2,6) x [3,36), so the three marker
  // samples alone set the bounds.
  for (int64_t z = 1; z < 5; ++z) {
    for (int64_t y = 2; y < 6; ++y) {
      for (int64_t x = 3; x < 36; ++x) {
        if (at(v, z, y, x) == 0.0f && (x + y + z) % 2) at(v, z, y, x) = static_cast<float>(x);
      }
    }
  }
  // Snapshot used to show that cropping leaves its input unchanged.
  const zorp::FloatBuffer before = v.samples;
  const zorp::ForegroundCrop crop = zorp::crop_to_foreground(v);
  expect_box(crop, 1, 5, 2, 6, 3, 36);
  Volume c = crop.volume;
  for (int64_t z = 0; z < c.nz; ++z) {
    for (int64_t y = 0; y < c.ny; ++y) {
      for (int64_t x = 0; x < c.nx; ++x) {
        // Crop voxel (z, y, x) is input voxel (z + z_lo, y + y_lo, x + x_lo).
        ASSERT_EQ(at(c, z, y, x), at(v, z + 1, y + 2, x + 3)) << z << " " << y << " " << x;
      }
    }
  }
  EXPECT_EQ(v.samples, before);
}

TEST(CropToForeground, VolumeWithoutSamplesIsItsOwnCrop) {
  // No sample, no foreground: the whole (empty) grid, without visiting its rows.
  const int64_t huge = int64_t{1} << 40;
  const int64_t extents[][3] = {{0, 3, 4}, {3, 0, 4}, {huge, 0, huge}};
  for (const auto& e : extents) {
    Volume v;
    v.nz = e[0];
    v.ny = e[1];
    v.nx = e[2];
    const zorp::ForegroundCrop crop = zorp::crop_to_foreground(v);
    expect_box(crop, 0, e[0], 0, e[1], 0, e[2]);
  }
}

TEST(CropToForeground, RejectsSamplesThatDoNotMatchTheExtents) {
  Volume v = zeros(2, 2, 2);
  // One sample short of 2 * 2 * 2 makes the buffer disagree with the extents, and both functions
  // throw.
  v.samples.pop_back();
  EXPECT_THROW(zorp::crop_to_foreground(v), std::runtime_error);
  EXPECT_THROW(zorp::zscore_normalize(v), std::runtime_error);
}

TEST(VolumeReset, LeavesOnlyZerosOfTheNewSize) {
  // Storage is reused where it is large enough, and new floats start uninitialised: every reset
  // must clear what the storage held, when it shrinks, when it grows back into storage that a
  // shorter vector kept (`held` samples left before the reset), when it grows beyond it, and on
  // the parallel fill (more than a million samples).
  struct Case {
    int64_t before[3];
    size_t held;
    int64_t after[3];
  } cases[] = {
      {{4, 5, 6}, 120, {2, 3, 4}},
      {{4, 5, 6}, 45, {3, 5, 6}},
      {{2, 3, 4}, 24, {5, 6, 7}},
      {{1, 1, 0}, 0, {2, 2, 2}},
      {{17, 256, 256}, 1000, {16, 256, 257}},
  };
  for (const auto& c : cases) {
    Volume v = zeros(c.before[0], c.before[1], c.before[2]);
    for (float& s : v.samples) s = 7.5f;
    v.samples.resize(c.held);
    v.reset(c.after[0], c.after[1], c.after[2]);
    EXPECT_EQ(v.nz, c.after[0]);
    EXPECT_EQ(v.ny, c.after[1]);
    EXPECT_EQ(v.nx, c.after[2]);
    ASSERT_EQ(v.samples.size(), static_cast<size_t>(c.after[0] * c.after[1] * c.after[2]));
    for (size_t n = 0; n < v.samples.size(); ++n) {
      ASSERT_EQ(v.samples[n], 0.0f) << n;
      // -0.0 passes the equality above, so the sign is checked separately.
      ASSERT_FALSE(std::signbit(v.samples[n])) << n;
    }
  }
  Volume v = zeros(2, 2, 2);
  // A negative extent is rejected instead of giving a size.
  EXPECT_THROW(v.reset(2, -1, 2), std::runtime_error);
}

TEST(ZscoreNormalize, PopulationStatistics) {
  Volume v = zeros(1, 1, 4);
  v.samples = {1, 2, 3, 4};
  zorp::zscore_normalize(v);
  // Population variance: mean 2.5, squared deviations 2.25 + 0.25 + 0.25 + 2.25 = 5, divided by 4
  // (not 3) is 1.25.
  const float dev = static_cast<float>(std::sqrt(1.25));
  EXPECT_EQ(v.samples[0], -1.5f / dev);
  EXPECT_NEAR(v.samples[0], -1.3416f, 1e-4f);
  EXPECT_EQ(v.samples[1], -0.5f / dev);
  EXPECT_EQ(v.samples[3], 1.5f / dev);
}

TEST(ZscoreNormalize, AccumulatesInDoublePrecision) {
  // Mean 10000 and deviation 1 exactly: a single-precision accumulator would lose the deviation
  // against the square of the mean.
  Volume v = zeros(10, 10, 20);
  for (size_t n = 0; n < v.samples.size(); ++n) v.samples[n] = n % 2 ? 10001.0f : 9999.0f;
  zorp::zscore_normalize(v);
  // Exact equality: mean 10000 and deviation 1 make each result exactly -1 or 1.
  for (size_t n = 0; n < v.samples.size(); ++n) ASSERT_EQ(v.samples[n], n % 2 ? 1.0f : -1.0f);
}

TEST(ZscoreNormalize, TheBitsOfSumsInStorageOrderOnLargeVolumes) {
  // Volumes of several slabs, which go to threads: scans stored as integers (their sums are
  // exact in any order), fractional samples, and integers whose squares' sum rounds (both summed
  // in storage order on one thread). Every result must be the bits of one double accumulator
  // each, in storage order.
  const int64_t nz = 5, ny = 1024, nx = 1000;  // past one slab of 2^22 samples
  uint32_t state = 12345u;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  // Small signed integers, fractional values, and multiples of 4 up to 2^26, whose squares reach
  // 2^52, so their running sum passes 2^53 and rounds.
  std::vector<std::function<float()>> kinds = {
      [&] { return static_cast<float>(static_cast<int32_t>(next() % 4096) - 1024); },
      [&] { return static_cast<float>(next() % 100000) * 0.37f; },
      [&] { return static_cast<float>(next() % (1u << 24)) * 4.0f; },
  };
  for (size_t kind = 0; kind < kinds.size(); ++kind) {
    Volume v = zeros(nz, ny, nx);
    for (float& x : v.samples) x = kinds[kind]();
    double sum = 0.0, sum_sq = 0.0;
    for (float x : v.samples) {
      sum += static_cast<double>(x);
      sum_sq += static_cast<double>(x) * static_cast<double>(x);
    }
    // memcmp compares the bits, so any change in summation order that changes rounding fails here.
    const zorp::Moments moments = zorp::storage_order_moments(v.samples.data(), v.samples.size());
    EXPECT_EQ(std::memcmp(&moments.sum, &sum, sizeof sum), 0) << "kind " << kind;
    EXPECT_EQ(std::memcmp(&moments.sum_sq, &sum_sq, sizeof sum_sq), 0) << "kind " << kind;
    const double count = static_cast<double>(v.samples.size());
    const double mean = sum / count;
    // The mean and deviation are formed in double and rounded to float before the subtraction and
    // division; the variance is clamped at zero against a slightly negative rounded result.
    const float m = static_cast<float>(mean);
    const float d = static_cast<float>(std::sqrt(std::max(0.0, sum_sq / count - mean * mean)));
    std::vector<float> expected(v.samples.begin(), v.samples.end());
    for (float& x : expected) x = (x - m) / d;
    zorp::zscore_normalize(v);
    for (size_t n = 0; n < expected.size(); ++n) {
      ASSERT_EQ(std::memcmp(&v.samples[n], &expected[n], sizeof(float)), 0)
          << "kind " << kind << ", sample " << n << ": " << v.samples[n] << " against " << expected[n];
    }
  }
}

TEST(CropToForeground, BoundsFromEverySlabOfALargeVolume) {
  // Large enough for the scan to go to threads: each extreme lies in another slice.
  Volume v = zeros(64, 40, 50);
  // Extremes per axis: z runs from 3 to 60, y from 2 to 38 and x from 1 to 47, giving hi bounds
  // 61, 39 and 48.
  at(v, 3, 20, 25) = 1.0f;
  at(v, 60, 21, 26) = 1.0f;
  at(v, 30, 2, 25) = -1.0f;
  at(v, 31, 38, 25) = 1.0f;
  at(v, 45, 20, 1) = 1.0f;
  at(v, 12, 20, 47) = 1.0f;
  const zorp::ForegroundCrop crop = zorp::crop_to_foreground(v);
  expect_box(crop, 3, 61, 2, 39, 1, 48);
  // at takes a non-const volume; the cast is only for reading.
  EXPECT_EQ(at(const_cast<Volume&>(crop.volume), 45 - 3, 20 - 2, 0), 1.0f);
  EXPECT_EQ(at(const_cast<Volume&>(crop.volume), 30 - 3, 0, 24), -1.0f);
}

TEST(ZscoreNormalize, DegenerateVolumes) {
  Volume constant = zeros(3, 3, 3);
  for (float& s : constant.samples) s = 7.25f;
  // A constant volume has deviation zero, and every sample must become 0 rather than NaN or
  // infinity.
  zorp::zscore_normalize(constant);
  for (float s : constant.samples) EXPECT_EQ(s, 0.0f);

  Volume with_nan = zeros(1, 2, 2);
  with_nan.samples = {1, kNaN, 3, 4};
  zorp::zscore_normalize(with_nan);
  // A single NaN makes the sums NaN, so every normalized sample is NaN.
  for (float s : with_nan.samples) EXPECT_TRUE(std::isnan(s));

  // Zero samples: normalization neither throws nor changes the extents.
  Volume empty = zeros(0, 3, 3);
  zorp::zscore_normalize(empty);
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(empty.ny, 3);
}

// Each expected extent is extent * voxel / spacing rounded half away from zero, at least 1: 3 *
// 1.5 / 1 = 4.5 gives 5 and 2 * 0.9375 / 0.75 = 2.5 gives 3.
TEST(TargetExtents, RoundsHalfAwayFromZeroAndKeepsAtLeastOne) {
  struct Case {
    float voxel, spacing;
    int64_t extent, expected;
  } cases[] = {
      {1.5f, 1.0f, 3, 5},       // 4.5
      {0.9375f, 0.75f, 2, 3},   // 2.5
      {1.0f, 0.75f, 181, 241},  // 241.33
      {1.0f, 0.75f, 176, 235},
      {1.0f, 0.75f, 256, 341},
      {0.3f, 0.75f, 1, 1},  // one thin slice at a coarse spacing rounds to 0
      {1.0f, 0.75f, 0, 1},
      {0.0f, 0.75f, 9, 1},
  };
  for (const auto& c : cases) {
    for (int axis = 0; axis < 3; ++axis) {
      int64_t ext[3] = {4, 4, 4};
      float voxel[3] = {1, 1, 1};
      const float spacing[3] = {c.spacing, c.spacing, c.spacing};
      ext[axis] = c.extent;
      voxel[axis] = c.voxel;
      const auto out = zorp::target_extents(ext, voxel, spacing);
      EXPECT_EQ(out[static_cast<size_t>(axis)], c.expected)
          << c.voxel << " mm x " << c.extent << " at " << c.spacing << " mm, axis " << axis;
      // The other axes keep extent 4 at voxel size 1: spacing 1 gives 4, and 4 / 0.75 = 5.33
      // rounds to 5.
      EXPECT_EQ(out[static_cast<size_t>((axis + 1) % 3)], c.spacing == 1.0f ? 4 : 5);
    }
  }
}

TEST(TargetExtents, RejectsSpacingsAndSizesWithoutAnExtent) {
  const int64_t ext[3] = {10, 10, 10};
  const float voxel[3] = {1, 1, 1};
  // A spacing must be finite and positive; zero, negative, NaN and infinite values each throw.
  for (float bad : {0.0f, -0.75f, kNaN, std::numeric_limits<float>::infinity()}) {
    const float spacing[3] = {0.75f, bad, 0.75f};
    EXPECT_THROW(zorp::target_extents(ext, voxel, spacing), std::runtime_error) << bad;
  }
  const float spacing[3] = {0.75f, 0.75f, 0.75f};
  const float infinite[3] = {1, 1, std::numeric_limits<float>::infinity()};
  EXPECT_THROW(zorp::target_extents(ext, infinite, spacing), std::runtime_error);
  // 1e30 * 10 / 0.75 is far past the int64 range, so no extent can hold it.
  const float enormous[3] = {1e30f, 1, 1};
  EXPECT_THROW(zorp::target_extents(ext, enormous, spacing), std::runtime_error);
}

}  // namespace
