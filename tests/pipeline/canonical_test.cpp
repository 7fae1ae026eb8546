#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/canonical.hpp"
#include "pipeline/crop.hpp"

namespace {

using zorp::Affine;
using zorp::AxisCodes;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An affine with the given 3x3 columns (the world direction of each input axis) and translation.
Affine make_affine(const float c0[3], const float c1[3], const float c2[3],
                   const float t[3] = nullptr) {
  Affine a;
  for (int r = 0; r < 3; ++r) {
    a.m[r][0] = c0[r];
    a.m[r][1] = c1[r];
    a.m[r][2] = c2[r];
    a.m[r][3] = t ? t[r] : 0.0f;
  }
  return a;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(AxisCodes, ChoosesLargestFreeComponentPerColumn) {
  struct Case {
    const char* name;
    float c0[3], c1[3], c2[3];
    int32_t axis[3], flip[3];
  } cases[] = {
      {"identity", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 2}, {1, 1, 1}},
      {"mirrored x", {-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 2}, {-1, 1, 1}},
      {"permuting", {0, 0, 2}, {1, 0, 0}, {0, -3, 0}, {2, 0, 1}, {1, 1, -1}},
      // Equal magnitudes: the lower row wins; column 1 is largest in the taken row 0 and must
      // settle for its largest free row.
      {"oblique tie", {0.7071f, 0.7071f, 0}, {0.9f, 0.2f, -0.5f}, {0, 0, 1}, {0, 2, 1}, {1, -1, 1}},
      {"chosen -0", {-0.0f, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 2}, {1, 1, 1}},
      {"singular", {1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 2}, {1, 1, 1}},
      {"all zero", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 1, 2}, {1, 1, 1}},
      {"NaN never chosen", {kNaN, 1, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 2}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    const AxisCodes codes = zorp::axis_codes(make_affine(c.c0, c.c1, c.c2));
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(codes.axis[a], c.axis[a]) << c.name << " axis " << a;
      EXPECT_EQ(codes.flip[a], c.flip[a]) << c.name << " axis " << a;
    }
  }
}

TEST(CheckAffine, RejectsNonFiniteValuesAndZeroVoxelSizes) {
  const float x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1};
  EXPECT_NO_THROW(zorp::check_affine(make_affine(x, y, z)));
  const float p0[3] = {0, 0, 2}, p1[3] = {1, 0, 0}, p2[3] = {0, -3, 0};
  EXPECT_NO_THROW(zorp::check_affine(make_affine(p0, p1, p2)));

  struct Bad {
    int row, col;
    float value;
    const char* message;
  } bad[] = {
      {0, 0, kNaN, "affine element (1,1) is not finite"},
      {2, 1, -kInf, "affine element (3,2) is not finite"},
      {1, 3, kInf, "affine element (2,4) is not finite"},  // translation
      {2, 3, kNaN, "affine element (3,4) is not finite"},
      {1, 1, 0.0f, "affine gives image dimension 2 a voxel size of 0"},
      {2, 2, -0.0f, "affine gives image dimension 3 a voxel size of 0"},
  };
  for (const auto& b : bad) {
    Affine a = make_affine(x, y, z);
    a.m[b.row][b.col] = b.value;
    try {
      zorp::check_affine(a);
      ADD_FAILURE() << "accepted " << b.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
  // Columns 0 and 1 both along x: column 1 is left with a 0 in row 1.
  EXPECT_THROW(zorp::check_affine(make_affine(x, x, z)), std::runtime_error);
  const float zero[3] = {0, 0, 0};
  EXPECT_THROW(zorp::check_affine(make_affine(zero, zero, zero)), std::runtime_error);
}

TEST(CanonicalAffine, MirroredAxisMovesTheTranslation) {
  const float x[3] = {-1, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1}, t[3] = {0.1f, 2, 3};
  const Affine in = make_affine(x, y, z, t);
  const int64_t dims[3] = {10, 4, 5};
  const Affine out = zorp::canonical_affine(in, zorp::axis_codes(in), dims);
  // The mirrored column is negated whole, its zeros included.
  const float expected[4][4] = {
      {1, 0, 0, 0.1f - 9.0f}, {-0.0f, 1, 0, 2}, {-0.0f, 0, 1, 3}, {0, 0, 0, 1}};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(bits(out.m[r][c]), bits(expected[r][c])) << r << c;
  }
}

// Every input voxel and the canonical voxel it was copied to lie at the same world point. With
// integer affines the check is exact.
TEST(ToCanonical, KeepsEveryVoxelAtItsWorldPointInAllOrientations) {
  // Past one staging tile along the long axis, and large enough for the copy to go to threads.
  const int64_t d[3] = {19, 260, 14};
  std::vector<float> image(static_cast<size_t>(d[0] * d[1] * d[2]));
  for (size_t n = 0; n < image.size(); ++n) image[n] = static_cast<float>(n) + 0.5f;
  const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const auto& perm : perms) {
    for (int signs = 0; signs < 8; ++signs) {
      Affine a;
      for (int col = 0; col < 3; ++col) {
        a.m[perm[col]][col] = static_cast<float>((signs >> col) & 1 ? -(col + 1) : col + 1);
        a.m[col][3] = static_cast<float>(10 * col - 7);
      }
      const AxisCodes codes = zorp::axis_codes(a);
      zorp::Volume v;
      zorp::to_canonical(image.data(), d[0], d[1], d[2], codes, v);
      ASSERT_EQ(v.samples.size(), image.size());
      const Affine ca = zorp::canonical_affine(a, codes, d);
      // Canonical voxel sizes are positive, with the input's magnitudes.
      for (int ax = 0; ax < 3; ++ax) EXPECT_GT(ca.m[ax][ax], 0.0f);
      for (int64_t i = 0; i < d[2]; ++i) {
        for (int64_t j = 0; j < d[1]; ++j) {
          for (int64_t k = 0; k < d[0]; ++k) {
            const float ijk[3] = {static_cast<float>(k), static_cast<float>(j),
                                  static_cast<float>(i)};
            float world[3];
            for (int r = 0; r < 3; ++r) {
              world[r] = a.m[r][0] * ijk[0] + a.m[r][1] * ijk[1] + a.m[r][2] * ijk[2] + a.m[r][3];
            }
            // The canonical affine is diagonal here: invert it per axis.
            int64_t p[3];
            for (int r = 0; r < 3; ++r) {
              p[r] = static_cast<int64_t>((world[r] - ca.m[r][3]) / ca.m[r][r]);
            }
            ASSERT_TRUE(p[0] >= 0 && p[0] < v.nx && p[1] >= 0 && p[1] < v.ny && p[2] >= 0 &&
                        p[2] < v.nz);
            ASSERT_EQ(v.samples[static_cast<size_t>((p[2] * v.ny + p[1]) * v.nx + p[0])],
                      image[static_cast<size_t>((i * d[1] + j) * d[0] + k)])
                << "perm " << perm[0] << perm[1] << perm[2] << " signs " << signs;
          }
        }
      }
    }
  }
}

TEST(ToCanonical, PermutedExtents) {
  const float c0[3] = {0, 0, 2}, c1[3] = {1, 0, 0}, c2[3] = {0, -3, 0};
  const AxisCodes codes = zorp::axis_codes(make_affine(c0, c1, c2));
  std::vector<int16_t> image(4 * 5 * 6, 1);
  zorp::Volume v;
  zorp::to_canonical(image.data(), 4, 5, 6, codes, v);
  EXPECT_EQ(v.nx, 5);
  EXPECT_EQ(v.ny, 6);
  EXPECT_EQ(v.nz, 4);
}

// Round trip through the canonical grid for every image class, with a permuting, mirroring
// affine on non-cubic extents, for both the row path (input axis 0 along canonical x) and the
// transposing path.
template <class T>
class RoundTrip : public ::testing::Test {};
using ImageTypes =
    ::testing::Types<double, float, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t>;
TYPED_TEST_SUITE(RoundTrip, ImageTypes);

template <class T>
std::vector<T> sample_image(size_t n) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>((i * 37 + 11) % 101);
  // The extremes of the class, converted as the class's rule says.
  v[0] = std::numeric_limits<T>::lowest();
  v[n - 1] = std::numeric_limits<T>::max();
  return v;
}

template <class T>
float expected_single(T v) {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return static_cast<float>(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    const float f = static_cast<float>(v);
    return std::isfinite(f) ? f : 0.0f;  // beyond single precision: background
  } else {
    return static_cast<float>(v);
  }
}

TYPED_TEST(RoundTrip, FromCanonicalUndoesToCanonical) {
  using T = TypeParam;
  const int64_t d0 = 33, d1 = 7, d2 = 300;  // large enough for the copies to go to threads
  const std::vector<T> image = sample_image<T>(static_cast<size_t>(d0 * d1 * d2));
  const float cols[2][3][3] = {
      {{0, -1, 0}, {0, 0, 2}, {-3, 0, 0}},  // axis 0 -> y mirrored, 1 -> z, 2 -> x mirrored
      {{-1, 0, 0}, {0, 0, -2}, {0, 3, 0}},  // axis 0 -> x mirrored, 1 -> z mirrored, 2 -> y
  };
  for (const auto& c : cols) {
    const AxisCodes codes = zorp::axis_codes(make_affine(c[0], c[1], c[2]));
    zorp::Volume v;
    zorp::to_canonical(image.data(), d0, d1, d2, codes, v);

    std::vector<uint32_t> words(v.samples.size());
    std::memcpy(words.data(), v.samples.data(), words.size() * sizeof(uint32_t));
    std::vector<uint32_t> back(image.size(), 0xdeadbeefu);
    zorp::from_canonical(words.data(), v.nz, v.ny, v.nx, d0, d1, d2, codes, back.data());
    for (size_t n = 0; n < image.size(); ++n) {
      ASSERT_EQ(back[n], bits(expected_single(image[n]))) << n;
    }

    std::vector<uint8_t> labels(v.samples.size());
    for (size_t n = 0; n < labels.size(); ++n) {
      labels[n] = static_cast<uint8_t>(bits(v.samples[n]) * 2654435761u >> 24);
    }
    std::vector<uint8_t> label_back(image.size());
    zorp::from_canonical(labels.data(), v.nz, v.ny, v.nx, d0, d1, d2, codes, label_back.data());
    for (size_t n = 0; n < image.size(); ++n) {
      ASSERT_EQ(label_back[n],
                static_cast<uint8_t>(bits(expected_single(image[n])) * 2654435761u >> 24))
          << n;
    }
  }
}

// Scans masked with NaN (or holding infinities) outside the head: those voxels are background,
// so that the crop and the statistics see only the finite samples.
TEST(ToCanonical, NonFiniteSamplesBecomeBackground) {
  const AxisCodes codes;
  zorp::Volume v;
  const float single[5] = {kNaN, 2.5f, -kInf, kInf, -0.0f};
  zorp::to_canonical(single, 5, 1, 1, codes, v);
  EXPECT_EQ(std::vector<float>(v.samples.begin(), v.samples.end()),
            (std::vector<float>{0.0f, 2.5f, 0.0f, 0.0f, -0.0f}));
  const double dbl[4] = {std::numeric_limits<double>::quiet_NaN(), -1e39, 3.0,
                         -std::numeric_limits<double>::infinity()};
  zorp::to_canonical(dbl, 4, 1, 1, codes, v);
  EXPECT_EQ(std::vector<float>(v.samples.begin(), v.samples.end()),
            (std::vector<float>{0.0f, 0.0f, 3.0f, 0.0f}));

  // A NaN-masked image crops to its finite foreground and normalises to finite values.
  std::vector<float> masked(4 * 4 * 4, kNaN);
  masked[(1 * 4 + 2) * 4 + 3] = 7.0f;
  masked[(2 * 4 + 2) * 4 + 3] = 9.0f;
  zorp::to_canonical(masked.data(), 4, 4, 4, codes, v);
  zorp::ForegroundCrop crop = zorp::crop_to_foreground(v);
  EXPECT_EQ(crop.volume.nz * crop.volume.ny * crop.volume.nx, 2);
  zorp::zscore_normalize(crop.volume);
  EXPECT_EQ(std::vector<float>(crop.volume.samples.begin(), crop.volume.samples.end()),
            (std::vector<float>{-1.0f, 1.0f}));
}

TEST(ToCanonical, ConvertsByEachClassRule) {
  const AxisCodes codes;
  zorp::Volume v;
  const double dbl[2] = {0.1, 1e300};
  zorp::to_canonical(dbl, 2, 1, 1, codes, v);
  EXPECT_EQ(v.samples[0], 0.1f);
  EXPECT_EQ(v.samples[1], 0.0f);  // not finite in single precision: background
  const int32_t i32[2] = {16777217, -2147483647 - 1};  // 2^24 + 1 rounds to even
  zorp::to_canonical(i32, 2, 1, 1, codes, v);
  EXPECT_EQ(v.samples[0], 16777216.0f);
  EXPECT_EQ(v.samples[1], -2147483648.0f);
  const uint32_t u32[2] = {4294967295u, 16777219u};
  zorp::to_canonical(u32, 2, 1, 1, codes, v);
  EXPECT_EQ(v.samples[0], 4294967296.0f);
  EXPECT_EQ(v.samples[1], 16777220.0f);
}

TEST(Canonical, RejectsCodesAndExtentsThatWouldIndexOutOfBounds) {
  const float one[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  zorp::Volume v;
  AxisCodes nan_column;  // what axis_codes gives for a column of NaN among its free rows
  nan_column.axis[1] = -1;
  AxisCodes repeated;
  repeated.axis[2] = 0;
  const int64_t dims[3] = {2, 2, 2};
  for (const AxisCodes& codes : {nan_column, repeated}) {
    EXPECT_THROW(zorp::to_canonical(one, 2, 2, 2, codes, v), std::runtime_error);
    EXPECT_THROW(zorp::canonical_affine(Affine{}, codes, dims), std::runtime_error);
    uint8_t out[8];
    const uint8_t in[8] = {};
    EXPECT_THROW(zorp::from_canonical(in, 2, 2, 2, 2, 2, 2, codes, out), std::runtime_error);
  }

  // Canonical extents that do not belong to the image.
  uint32_t words[8] = {}, out[8];
  EXPECT_THROW(zorp::from_canonical(words, 2, 2, 1, 2, 2, 2, AxisCodes{}, out),
               std::runtime_error);

  // Extents whose product overflows are refused before anything is allocated or read.
  const int64_t huge = int64_t{1} << 40;
  EXPECT_THROW(zorp::to_canonical(one, huge, huge, huge, AxisCodes{}, v), std::runtime_error);
  EXPECT_THROW(zorp::to_canonical(one, 2, -1, 2, AxisCodes{}, v), std::runtime_error);
  EXPECT_THROW(zorp::from_canonical(words, huge, huge, huge, huge, huge, huge, AxisCodes{}, out),
               std::runtime_error);
}

TEST(ToCanonical, EmptyImageGivesEmptyVolume) {
  // An empty axis leaves nothing to copy, however large the other extents are: their products
  // need not fit in 64 bits and must not be formed.
  const int64_t huge = int64_t{1} << 40;
  AxisCodes mirrored;
  mirrored.flip[0] = -1;
  mirrored.flip[1] = -1;
  const float c0[3] = {0, 0, 2}, c1[3] = {1, 0, 0}, c2[3] = {0, -3, 0};
  const AxisCodes permuting = zorp::axis_codes(make_affine(c0, c1, c2));
  struct Case {
    int64_t d[3];
    AxisCodes codes;
    int64_t nz, ny, nx;
  } cases[] = {
      {{4, 0, 3}, AxisCodes{}, 3, 0, 4},
      {{huge, huge, 0}, mirrored, 0, huge, huge},
      {{0, huge, huge}, permuting, 0, huge, huge},
  };
  for (const auto& c : cases) {
    zorp::Volume v;
    v.reset(2, 2, 2);
    const int16_t* none = nullptr;
    zorp::to_canonical(none, c.d[0], c.d[1], c.d[2], c.codes, v);
    EXPECT_EQ(v.nz, c.nz);
    EXPECT_EQ(v.ny, c.ny);
    EXPECT_EQ(v.nx, c.nx);
    EXPECT_TRUE(v.samples.empty());
    uint8_t* no_labels = nullptr;
    EXPECT_NO_THROW(zorp::from_canonical(no_labels, v.nz, v.ny, v.nx, c.d[0], c.d[1], c.d[2],
                                         c.codes, no_labels));
  }
}

}  // namespace
