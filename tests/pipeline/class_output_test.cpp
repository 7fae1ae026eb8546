#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "pipeline/class_output.hpp"

namespace {

using zorp::ClassVolume;
using zorp::OutputPlacement;

ClassVolume make_scores(int64_t nc, int64_t nz, int64_t ny, int64_t nx, float value = 0.0f) {
  ClassVolume v;
  v.nc = nc;
  v.nz = nz;
  v.ny = ny;
  v.nx = nx;
  v.samples.assign(static_cast<size_t>(nc * nz * ny * nx), value);
  return v;
}

// Identity orientation: the canonical grid is the input array itself (d0 = X, d2 = Z).
OutputPlacement identity_placement(const int64_t lo[3], const int64_t hi[3], const int64_t ext[3]) {
  OutputPlacement p{};
  for (int i = 0; i < 3; ++i) {
    p.lo[i] = lo[i];
    p.hi[i] = hi[i];
    p.canonical[i] = ext[i];
  }
  p.dims[0] = ext[2];
  p.dims[1] = ext[1];
  p.dims[2] = ext[0];
  return p;
}

TEST(VoxelLabel, FirstLargestScoreWinsAndSpmSumsGroups) {
  const float tie[3] = {1.0f, 5.0f, 5.0f};
  EXPECT_EQ(zorp::voxel_label(tie, 3, 1, false), 1);

  // Class 13 (group 3) has the single largest score, but the ten group-0 classes together
  // carry more weight.
  std::vector<float> x(18, 0.0f);
  x[13] = 1.0f;
  for (int c : {1, 5, 6, 7, 8, 9, 10, 11, 12, 17}) x[static_cast<size_t>(c)] = 0.9f;
  EXPECT_EQ(zorp::voxel_label(x.data(), 18, 1, false), 13);
  EXPECT_EQ(zorp::voxel_label(x.data(), 18, 1, true), 0);
}

// Rows of many voxels take the labels sixteen voxels at a time where the processor can: the
// same labels as voxel_label one voxel at a time, ties (scores on a coarse grid of values), NaN
// scores and row lengths past and short of a vector included.
TEST(VoxelLabel, RowsGiveEachVoxelsLabel) {
  struct Case {
    int64_t classes, voxels;
    bool spm;
  } cases[] = {{1, 5, false}, {2, 16, false}, {18, 37, false}, {18, 37, true}, {20, 300, false}, {300, 17, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.classes << " classes, " << c.voxels << " voxels, spm " << c.spm);
    std::vector<float> rows(static_cast<size_t>(c.classes * c.voxels));
    uint32_t state = 777;
    for (float& v : rows) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>((state >> 8) % 7) - 3.0f;
      if ((state >> 4) % 23 == 0) v = std::nanf("");
    }
    rows[0] = std::nanf("");  // a voxel whose first score is NaN keeps class 0
    std::vector<uint8_t> labels(static_cast<size_t>(c.voxels), 255);
    zorp::row_labels(rows.data(), c.classes, c.voxels, c.spm, labels.data());
    for (int64_t x = 0; x < c.voxels; ++x) {
      EXPECT_EQ(labels[static_cast<size_t>(x)], zorp::voxel_label(rows.data() + x, c.classes, c.voxels, c.spm))
          << "voxel " << x;
    }
  }
}

TEST(Softmax, TemperatureFlattensAndSpmWritesGroupSums) {
  ClassVolume a = make_scores(18, 1, 1, 2);
  for (int64_t c = 0; c < 18; ++c) {
    a.samples[static_cast<size_t>(c * 2)] = static_cast<float>(c) * 0.25f;
    a.samples[static_cast<size_t>(c * 2 + 1)] = c == 3 ? 4.0f : 0.0f;
  }
  ClassVolume flat = a;
  ClassVolume groups = a;
  zorp::softmax_probabilities(a, 1.0f, false);
  zorp::softmax_probabilities(flat, 0.5f, false);  // tpm_t = 2
  float sum = 0.0f;
  for (int64_t c = 0; c < 18; ++c) sum += a.samples[static_cast<size_t>(c * 2)];
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_LT(flat.samples[17 * 2], a.samples[17 * 2]);  // the largest class gets less weight
  EXPECT_GT(flat.samples[0], a.samples[0]);

  zorp::softmax_probabilities(groups, 1.0f, true);
  for (int64_t v = 0; v < 2; ++v) {
    float g[6] = {0, 0, 0, 0, 0, 0};
    for (int64_t c = 0; c < 18; ++c) g[zorp::kSpmGroupTable[c]] += a.samples[static_cast<size_t>(c * 2 + v)];
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(groups.samples[static_cast<size_t>(j * 2 + v)], g[j], 1e-6f);
  }
}

TEST(Softmax, LargeScoresAreShiftedByTheirMaximum) {
  // exp(1000) overflows a float: both the probabilities and the 'spm' label sums must work
  // relative to the voxel's largest score.
  ClassVolume s = make_scores(3, 1, 1, 1);
  s.samples = {1000.0f, 999.0f, -1000.0f};
  zorp::softmax_probabilities(s, 1.0f, false);
  const float e = std::exp(-1.0f);
  EXPECT_NEAR(s.samples[0], 1.0f / (1.0f + e), 1e-6f);
  EXPECT_NEAR(s.samples[1], e / (1.0f + e), 1e-6f);
  EXPECT_EQ(s.samples[2], 0.0f);

  std::vector<float> x(18, -1000.0f);
  x[13] = 1000.0f;  // group 3
  x[1] = 999.0f;    // group 0, listed first
  EXPECT_EQ(zorp::voxel_label(x.data(), 18, 1, true), 3);
}

TEST(Softmax, TinyTemperatureGivesTheLimitNotNaN) {
  ClassVolume s = make_scores(3, 1, 1, 3);
  const float values[9] = {0.0f, -2.0f, 1.0f,   // class 0 at voxels 0..2
                           0.5f, -2.0f, 3.0f,   // class 1
                           0.0f, -5.0f, 3.0f};  // class 2
  for (int i = 0; i < 9; ++i) s.samples[static_cast<size_t>(i)] = values[i];
  const float inv_t = 1.0f / 1e-45f;  // a denormal temperature: 1/t is infinite
  ASSERT_TRUE(std::isinf(inv_t));
  zorp::softmax_probabilities(s, inv_t, false);
  for (float p : s.samples) EXPECT_FALSE(std::isnan(p));
  EXPECT_EQ(s.samples[3], 1.0f);                          // voxel 0: class 1 alone
  EXPECT_EQ(s.samples[1], 0.5f);
  EXPECT_EQ(s.samples[4], 0.5f);
  EXPECT_EQ(s.samples[7], 0.0f);
  EXPECT_EQ(s.samples[5], 0.5f);                          // voxel 2: classes 1 and 2 tie at 3
  EXPECT_EQ(s.samples[8], 0.5f);
}

TEST(DefaultPath, LabelsInsideTheBoxAndFillOutside) {
  const int64_t lo[3] = {1, 2, 0}, hi[3] = {3, 4, 2}, ext[3] = {4, 5, 3};
  const OutputPlacement place = identity_placement(lo, hi, ext);
  for (bool spm : {false, true}) {
    const int64_t k = spm ? 18 : 3;
    ClassVolume working = make_scores(k, 2, 2, 2);
    for (int64_t v = 0; v < 8; ++v) working.samples[static_cast<size_t>(2 * 8 + v)] = 10.0f;  // class 2
    ClassVolume box = zorp::scores_to_box(std::move(working), place);
    EXPECT_TRUE(working.samples.empty());
    std::vector<uint8_t> out(static_cast<size_t>(4 * 5 * 3), 99);
    zorp::box_labels_to_input(box, place, spm, out.data());
    const uint8_t inside = spm ? 1 : 2;  // class 2 belongs to group 1
    const uint8_t fill = spm ? 5 : 0;
    for (int64_t z = 0; z < 4; ++z)
      for (int64_t y = 0; y < 5; ++y)
        for (int64_t x = 0; x < 3; ++x) {
          const bool in = z >= 1 && z < 3 && y >= 2 && y < 4 && x < 2;
          EXPECT_EQ(out[static_cast<size_t>((z * 5 + y) * 3 + x)], in ? inside : fill);
        }
  }
}

// Labels made straight from the working scores are the bytes of the two-step road (the box of
// class scores, then its labels), for boxes with and without margins, odd extents, mirrored and
// permuted axes, 'spm', and the empty cases.
TEST(DefaultPath, LabelsStraightFromTheScoresMatchTheBoxRoad) {
  struct Case {
    const char* what;
    int64_t classes, working[3], dims[3], lo[3], hi[3];
    zorp::AxisCodes codes;
    bool spm;
  } cases[] = {
      {"margins on every side", 5, {5, 7, 6}, {9, 11, 8}, {1, 2, 3}, {6, 9, 7}, {}, false},
      {"box fills the grid, 'spm'", 18, {4, 5, 7}, {6, 5, 4}, {0, 0, 0}, {4, 5, 6}, {}, true},
      {"mirrored and permuted axes", 3, {3, 6, 5}, {7, 5, 6}, {1, 0, 2}, {5, 6, 5}, {{2, 0, 1}, {-1, 1, -1}}, false},
      {"mirrored, permuted, 'spm'", 18, {6, 4, 3}, {4, 8, 6}, {0, 1, 1}, {8, 4, 3}, {{1, 2, 0}, {1, -1, 1}}, true},
      {"empty box", 4, {3, 3, 3}, {5, 5, 5}, {2, 2, 2}, {2, 4, 4}, {}, false},
      {"working grid without samples", 4, {0, 3, 3}, {5, 4, 3}, {1, 1, 1}, {3, 3, 3}, {}, false},
      // Many slices: working planes shared by neighbouring slices (upsampled along z), and
      // skipped between them (downsampled).
      {"many slices, upsampled along z", 5, {9, 7, 6}, {12, 9, 40}, {0, 1, 1}, {40, 8, 10}, {}, false},
      {"many slices, downsampled along z", 3, {30, 5, 4}, {6, 6, 24}, {2, 0, 0}, {22, 6, 6}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputPlacement place{};
    place.codes = c.codes;
    int64_t e[3] = {0, 0, 0};  // canonical x, y, z
    for (int a = 0; a < 3; ++a) e[c.codes.axis[a]] = c.dims[a];
    for (int i = 0; i < 3; ++i) {
      place.lo[i] = c.lo[i];
      place.hi[i] = c.hi[i];
      place.canonical[i] = e[2 - i];
      place.dims[i] = c.dims[i];
    }
    ClassVolume working = make_scores(c.classes, c.working[0], c.working[1], c.working[2]);
    uint32_t state = 12345;
    for (float& v : working.samples) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) * 4.0f - 2.0f;
    }
    const size_t count = static_cast<size_t>(c.dims[0] * c.dims[1] * c.dims[2]);
    std::vector<uint8_t> straight(count, 99), two_step(count, 77);
    zorp::labels_to_input(working, place, c.spm, straight.data());
    ClassVolume box = zorp::scores_to_box(std::move(working), place);
    zorp::box_labels_to_input(box, place, c.spm, two_step.data());
    EXPECT_EQ(straight, two_step);
  }
}

TEST(DefaultPath, ProbabilitiesSumToOneEverywhere) {
  const int64_t lo[3] = {0, 1, 1}, hi[3] = {2, 3, 3}, ext[3] = {3, 3, 4};
  const OutputPlacement place = identity_placement(lo, hi, ext);
  ClassVolume working = make_scores(18, 2, 2, 2);
  for (size_t i = 0; i < working.samples.size(); ++i) working.samples[i] = static_cast<float>(i % 7) * 0.3f;
  ClassVolume box = zorp::scores_to_box(std::move(working), place);
  const int64_t n = 3 * 3 * 4;
  std::vector<uint32_t> words(static_cast<size_t>(6 * n), 0xFFFFFFFFu);
  zorp::box_probabilities_to_input(box, place, 1.0f, true, 6, words.data());
  std::vector<float> out(words.size());
  std::memcpy(out.data(), words.data(), words.size() * sizeof(float));
  for (int64_t v = 0; v < n; ++v) {
    float sum = 0.0f;
    for (int64_t c = 0; c < 6; ++c) sum += out[static_cast<size_t>(c * n + v)];
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
  }
  // Voxel (z, y, x) = (2, 0, 0) is outside the box: all of it in the background group 5.
  const int64_t outside = (2 * 3 + 0) * 4 + 0;
  EXPECT_EQ(out[static_cast<size_t>(5 * n + outside)], 1.0f);
  EXPECT_EQ(out[static_cast<size_t>(0 * n + outside)], 0.0f);
}

TEST(UpsamplePath, GridOriginAffineAndClipping) {
  const int64_t lo[3] = {10, 0, 3}, hi[3] = {14, 4, 7}, ext[3] = {16, 8, 8};
  OutputPlacement place = identity_placement(lo, hi, ext);
  zorp::Affine a;
  a.m[0][0] = a.m[1][1] = a.m[2][2] = 1.5f;
  a.m[0][3] = 10.0f;
  a.m[1][3] = -20.0f;
  a.m[2][3] = 5.5f;
  const float voxel[3] = {1.5f, 1.5f, 1.5f};
  const int64_t working[3] = {8, 8, 12};
  const zorp::UpsampleGrid g = zorp::upsample_grid(place, a, voxel, 0.75f, working);
  EXPECT_EQ(g.extents[0], 32);
  EXPECT_EQ(g.extents[1], 16);
  EXPECT_EQ(g.extents[2], 16);
  EXPECT_EQ(g.origin[0], 20);
  EXPECT_EQ(g.origin[1], 0);
  EXPECT_EQ(g.origin[2], 6);
  EXPECT_EQ(g.end[0], 28);
  EXPECT_EQ(g.end[2], 16);  // 6 + 12 clipped at FX
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.affine.m[i][i], 0.75f);
  EXPECT_EQ(g.affine.m[0][3], 10.0f - 0.375f);
  EXPECT_EQ(g.affine.m[1][3], -20.0f - 0.375f);
  EXPECT_EQ(g.affine.m[2][3], 5.5f - 0.375f);
  EXPECT_EQ(g.affine.m[3][3], 1.0f);

  ClassVolume s = make_scores(3, 8, 8, 12);
  for (int64_t v = 0; v < 8 * 8 * 12; ++v) s.samples[static_cast<size_t>(8 * 8 * 12 + v)] = 1.0f;
  std::vector<uint8_t> labels(static_cast<size_t>(32 * 16 * 16), 77);
  zorp::upsampled_labels(s, g, false, labels.data());
  size_t ones = 0;
  for (uint8_t l : labels) {
    EXPECT_TRUE(l == 0 || l == 1);
    ones += l == 1;
  }
  EXPECT_EQ(ones, static_cast<size_t>(8 * 8 * 10));  // rows clipped to 10 of 12 values
  EXPECT_EQ(labels[static_cast<size_t>((20 * 16 + 0) * 16 + 6)], 1);
  EXPECT_EQ(labels[static_cast<size_t>((20 * 16 + 0) * 16 + 5)], 0);

  std::vector<float> p(static_cast<size_t>(3 * 32 * 16 * 16), -1.0f);
  zorp::upsampled_probabilities(s, g, 1.0f, false, 3, p.data());
  const size_t n = 32 * 16 * 16;
  EXPECT_EQ(p[0], 1.0f);  // outside: channel 0 holds 1
  EXPECT_EQ(p[n], 0.0f);
  const size_t inside = (20 * 16 + 0) * 16 + 6;
  EXPECT_NEAR(p[inside] + p[n + inside] + p[2 * n + inside], 1.0f, 1e-6f);

  // Every voxel in its place: the winning class varies from voxel to voxel, and each output
  // voxel inside the working grid takes the label and probabilities of its own working voxel.
  ClassVolume varied = make_scores(3, 8, 8, 12);
  auto winner = [](int64_t z, int64_t y, int64_t x) { return (z + 2 * y + x) % 3; };
  for (int64_t z = 0; z < 8; ++z)
    for (int64_t y = 0; y < 8; ++y)
      for (int64_t x = 0; x < 12; ++x) {
        varied.samples[static_cast<size_t>(winner(z, y, x) * 8 * 8 * 12 + (z * 8 + y) * 12 + x)] = 3.0f;
      }
  std::fill(labels.begin(), labels.end(), 77);
  zorp::upsampled_labels(varied, g, false, labels.data());
  std::fill(p.begin(), p.end(), -1.0f);
  zorp::upsampled_probabilities(varied, g, 1.0f, false, 3, p.data());
  for (int64_t z = 0; z < 32; ++z)
    for (int64_t y = 0; y < 16; ++y)
      for (int64_t x = 0; x < 16; ++x) {
        const size_t v = static_cast<size_t>((z * 16 + y) * 16 + x);
        const bool in = z >= 20 && z < 28 && y < 8 && x >= 6;
        const int64_t expected = in ? winner(z - 20, y, x - 6) : 0;
        ASSERT_EQ(labels[v], expected) << z << " " << y << " " << x;
        for (int64_t c = 0; c < 3; ++c) {
          const float q = p[static_cast<size_t>(c) * n + v];
          ASSERT_EQ(q > 0.5f, c == expected) << z << " " << y << " " << x << " class " << c;
        }
      }
}

}  // namespace
