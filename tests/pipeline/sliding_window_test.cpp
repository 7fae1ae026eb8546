#include "pipeline/sliding_window.hpp"
#include "pipeline/vector512.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "mnn/core/AvailableMemory.hpp"
#include "pipeline/interrupt.hpp"
#include "pipeline/log.hpp"
#include "tests/support/console_capture.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zorp::ClassVolume;
using zorp::Engine;
using zorp::EngineFactory;
using zorp::EngineOptions;
using zorp::Volume;
using zorp::testing::take_console;

namespace {

// ---- A fake engine that knows where each patch voxel came from ----
//
// The test volume holds, at (z, y, x), the code (z*256 + y)*256 + x + 1 (exact in float for
// extents below 256); padding is 0. The fake engine decodes every patch voxel and scores it with
// expected_score(fold offset, class, z, y, x), so the sliding window's result must equal that
// function at every voxel. Padding voxels get a poison score that would show through any
// misplaced crop.

constexpr float kPoison = 1.0e6f;

float code_of(int64_t z, int64_t y, int64_t x) {
  return static_cast<float>((z * 256 + y) * 256 + x + 1);
}

float expected_score(float fold_offset, int64_t c, int64_t z, int64_t y, int64_t x) {
  return fold_offset + 1.0f + static_cast<float>(c) * 0.75f +
         0.01f * static_cast<float>(z * 31 - y * 17 + x * 7);
}

Volume coded_volume(int64_t nz, int64_t ny, int64_t nx) {
  Volume v;
  v.reset(nz, ny, nx);
  for (int64_t z = 0; z < nz; ++z)
    for (int64_t y = 0; y < ny; ++y)
      for (int64_t x = 0; x < nx; ++x) v.samples[static_cast<size_t>((z * ny + y) * nx + x)] = code_of(z, y, x);
  return v;
}

void score_patch(const float* patch, float* scores, int64_t classes, const int64_t p[3],
                 float fold_offset) {
  const int64_t n = p[0] * p[1] * p[2];
  for (int64_t v = 0; v < n; ++v) {
    const float code = patch[v];
    for (int64_t c = 0; c < classes; ++c) {
      float s = kPoison;
      if (code != 0.0f) {
        const int64_t k = static_cast<int64_t>(code) - 1;
        s = expected_score(fold_offset, c, k / 65536, (k / 256) % 256, k % 256);
      }
      scores[c * n + v] = s;
    }
  }
}

// What the engines were asked to do, in order, across all folds of one call.
struct EngineLog {
  std::vector<std::string> events;
  int64_t extents[3] = {0, 0, 0};
  EngineOptions options;
  int32_t threads = 0;
  std::string device;
  bool verbose = false;
  int64_t patch[3] = {0, 0, 0};
};

enum class DeviceMode { kNone, kBeginFails, kAccumulates };
// Whether the engine lends its own scores (run_tile_in_place), and in which layout.
enum class Lending { kNone, kClassMajor, kChannelsLast };

class FakeEngine : public Engine {
 public:
  FakeEngine(std::shared_ptr<EngineLog> log, std::string name, int64_t classes,
             const int64_t patch[3], float fold_offset, DeviceMode mode, Lending lending)
      : log_(std::move(log)), name_(std::move(name)), classes_(classes),
        fold_offset_(fold_offset), mode_(mode), lending_(lending) {
    for (int a = 0; a < 3; ++a) patch_[a] = patch[a];
    log_->events.push_back("make " + name_);
  }
  ~FakeEngine() override { log_->events.push_back("destroy " + name_); }

  void run_tile(const float* patch, float* scores) override {
    log_->events.push_back("run_tile " + name_);
    score_patch(patch, scores, classes_, patch_, fold_offset_);
  }
  ScoreView run_tile_in_place(const float* patch) override {
    if (lending_ == Lending::kNone) return ScoreView{};
    log_->events.push_back("run_tile " + name_);
    const int64_t n = patch_[0] * patch_[1] * patch_[2];
    std::vector<float> class_major(static_cast<size_t>(classes_ * n));
    score_patch(patch, class_major.data(), classes_, patch_, fold_offset_);
    if (lending_ == Lending::kClassMajor) {
      own_ = std::move(class_major);
    } else {
      own_.resize(class_major.size());
      for (int64_t c = 0; c < classes_; ++c)
        for (int64_t v = 0; v < n; ++v)
          own_[static_cast<size_t>(v * classes_ + c)] = class_major[static_cast<size_t>(c * n + v)];
    }
    return ScoreView{own_.data(), lending_ == Lending::kChannelsLast};
  }
  int64_t num_classes() const override {
    log_->events.push_back("num_classes " + name_);
    return classes_;
  }
  bool can_accumulate() const override { return mode_ != DeviceMode::kNone; }
  bool begin(const int64_t* extents, const float* gaussian) override {
    log_->events.push_back("begin " + name_);
    for (int a = 0; a < 3; ++a) log_->extents[a] = extents[a];
    if (mode_ == DeviceMode::kBeginFails) return false;
    gaussian_ = gaussian;
    sums_.assign(static_cast<size_t>(classes_ * extents[0] * extents[1] * extents[2]), 0.0f);
    return true;
  }
  // Scores and adds the tile as the host path would, into sums of its own.
  void accumulate(const float* patch, int64_t z, int64_t y, int64_t x) override {
    log_->events.push_back("accumulate " + name_);
    const int64_t n = patch_[0] * patch_[1] * patch_[2];
    std::vector<float> scores(static_cast<size_t>(classes_ * n));
    score_patch(patch, scores.data(), classes_, patch_, fold_offset_);
    const int64_t* e = log_->extents;
    for (int64_t c = 0; c < classes_; ++c)
      for (int64_t i = 0; i < patch_[0]; ++i)
        for (int64_t j = 0; j < patch_[1]; ++j)
          for (int64_t k = 0; k < patch_[2]; ++k) {
            const int64_t g = (i * patch_[1] + j) * patch_[2] + k;
            sums_[static_cast<size_t>(((c * e[0] + z + i) * e[1] + y + j) * e[2] + x + k)] +=
                gaussian_[g] * scores[static_cast<size_t>(c * n + g)];
          }
  }
  void end(float* accumulator) override {
    log_->events.push_back("end " + name_);
    for (size_t v = 0; v < sums_.size(); ++v) accumulator[v] += sums_[v];
  }

 private:
  std::shared_ptr<EngineLog> log_;
  std::string name_;
  int64_t classes_;
  int64_t patch_[3];
  float fold_offset_;
  DeviceMode mode_;
  Lending lending_;
  std::vector<float> own_;
  const float* gaussian_ = nullptr;
  std::vector<float> sums_;
};

// Engines for model paths "fold0", "fold1", ...: fold k adds k to every score. `declared`
// overrides the class count a path declares.
EngineFactory fake_factory(std::shared_ptr<EngineLog> log, int64_t classes,
                           DeviceMode mode = DeviceMode::kNone,
                           std::map<std::string, int64_t> declared = {},
                           Lending lending = Lending::kNone) {
  return [=](const std::string& path, const int64_t patch[3], int32_t threads,
             const std::string& device, const EngineOptions& options,
             bool verbose) -> std::unique_ptr<Engine> {
    log->options = options;
    log->threads = threads;
    log->device = device;
    log->verbose = verbose;
    for (int a = 0; a < 3; ++a) log->patch[a] = patch[a];
    const auto it = declared.find(path);
    const int64_t c = it == declared.end() ? classes : it->second;
    const float offset = static_cast<float>(path.back() - '0');
    return std::make_unique<FakeEngine>(log, path, c, patch, offset, mode, lending);
  };
}

std::vector<std::string> fold_paths(int n) {
  std::vector<std::string> paths;
  for (int k = 0; k < n; ++k) paths.push_back("fold" + std::to_string(k));
  return paths;
}

ClassVolume run(const Volume& v, const int64_t patch[3], int64_t classes, int32_t threads,
                int folds, const EngineFactory& make) {
  return zorp::sliding_window(v, fold_paths(folds), patch, classes, threads, 0.5f, false, "cpu",
                              "", EngineOptions{}, make);
}

// Every voxel of every class equals the fake engines' mean score.
void expect_scores_everywhere(const ClassVolume& r, const Volume& v, int64_t classes, int folds) {
  ASSERT_EQ(r.nc, classes);
  ASSERT_EQ(r.nz, v.nz);
  ASSERT_EQ(r.ny, v.ny);
  ASSERT_EQ(r.nx, v.nx);
  ASSERT_EQ(r.samples.size(), static_cast<size_t>(classes * v.nz * v.ny * v.nx));
  const float mean_offset = static_cast<float>(folds - 1) / 2.0f;
  int64_t bad = 0;
  for (int64_t c = 0; c < classes; ++c)
    for (int64_t z = 0; z < v.nz; ++z)
      for (int64_t y = 0; y < v.ny; ++y)
        for (int64_t x = 0; x < v.nx; ++x) {
          const float want = expected_score(mean_offset, c, z, y, x);
          const float got = r.samples[static_cast<size_t>(((c * v.nz + z) * v.ny + y) * v.nx + x)];
          if (!(std::fabs(got - want) <= 1e-5f * (1.0f + std::fabs(want))) && bad++ < 5) {
            ADD_FAILURE() << "class " << c << " at (" << z << "," << y << "," << x << "): got "
                          << got << ", want " << want;
          }
        }
  EXPECT_EQ(bad, 0);
}

bool same_bits(const ClassVolume& a, const ClassVolume& b) {
  return a.samples.size() == b.samples.size() &&
         std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0;
}

// The window's result computed the plain way, one value at a time: the volume centred in a
// zero grid of at least one patch, every fold's tiles in order (z start outermost, x start
// innermost), each adding G * score to the sums, fold 0 also adding G to the weight sum, then
// every value divided by folds * weight sum. The order of the additions is part of the result.
std::vector<float> plain_window(const Volume& v, const int64_t p[3], int64_t classes, int folds) {
  const int64_t e[3] = {v.nz, v.ny, v.nx};
  int64_t g[3], o[3];
  for (int a = 0; a < 3; ++a) {
    g[a] = std::max(p[a], e[a]);
    o[a] = (g[a] - e[a]) / 2;
  }
  const int64_t grid = g[0] * g[1] * g[2], n = p[0] * p[1] * p[2];
  auto at = [&](int64_t z, int64_t y, int64_t x) {
    return static_cast<size_t>((z * g[1] + y) * g[2] + x);
  };
  std::vector<float> padded(static_cast<size_t>(grid), 0.0f);
  for (int64_t i = 0; i < e[0] * e[1] * e[2]; ++i) {
    padded[at(o[0] + i / (e[1] * e[2]), o[1] + i / e[2] % e[1], o[2] + i % e[2])] =
        v.samples[static_cast<size_t>(i)];
  }
  const zorp::FloatBuffer gauss = zorp::gaussian_weights(p, 0.125f, 10.0f);
  std::vector<float> sums(static_cast<size_t>(classes * grid), 0.0f);
  std::vector<float> weights(static_cast<size_t>(grid), 0.0f);
  std::vector<float> patch(static_cast<size_t>(n)), scores(static_cast<size_t>(classes * n));
  for (int f = 0; f < folds; ++f) {
    for (int64_t tz : zorp::tile_starts(g[0], p[0], 0.5f)) {
      for (int64_t ty : zorp::tile_starts(g[1], p[1], 0.5f)) {
        for (int64_t tx : zorp::tile_starts(g[2], p[2], 0.5f)) {
          // Where patch voxel i lies in the grid.
          auto cell = [&](int64_t i) {
            return at(tz + i / (p[1] * p[2]), ty + i / p[2] % p[1], tx + i % p[2]);
          };
          for (int64_t i = 0; i < n; ++i) patch[static_cast<size_t>(i)] = padded[cell(i)];
          score_patch(patch.data(), scores.data(), classes, p, static_cast<float>(f));
          for (int64_t c = 0; c < classes; ++c) {
            for (int64_t i = 0; i < n; ++i) {
              sums[static_cast<size_t>(c * grid) + cell(i)] +=
                  gauss[static_cast<size_t>(i)] * scores[static_cast<size_t>(c * n + i)];
            }
          }
          for (int64_t i = 0; f == 0 && i < n; ++i) weights[cell(i)] += gauss[static_cast<size_t>(i)];
        }
      }
    }
  }
  std::vector<float> out;
  for (int64_t c = 0; c < classes; ++c) {
    for (int64_t i = 0; i < e[0] * e[1] * e[2]; ++i) {
      const size_t w = at(o[0] + i / (e[1] * e[2]), o[1] + i / e[2] % e[1], o[2] + i % e[2]);
      out.push_back(sums[static_cast<size_t>(c * grid) + w] /
                    (static_cast<float>(folds) * weights[w]));
    }
  }
  return out;
}

class SlidingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZORPIZE_PHASE");
    unsetenv("ZORPIZE_OP_PROFILE");
    zorp::set_verbose(false);
    take_console();
  }
  void TearDown() override {
    unsetenv("ZORPIZE_PHASE");
    unsetenv("ZORPIZE_OP_PROFILE");
    zorp::set_verbose(false);
  }
};

// ---- Tiling and importance map ----

TEST(TileStarts, SpreadsTilesEvenlyFromZeroToTheEnd) {
  struct Case {
    int64_t extent, patch;
    std::vector<int64_t> starts;
  } cases[] = {
      {300, 256, {0, 44}},
      {600, 192, {0, 82, 163, 245, 326, 408}},
      {209, 128, {0, 41, 81}},  // stride 40.5: halves round away from zero
      {257, 256, {0, 1}},
      {256, 256, {0}},
      {1, 1, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorp::tile_starts(c.extent, c.patch, 0.5f), c.starts) << c.extent << "/" << c.patch;
  }
}

TEST(TileStarts, RefusesWhatCannotBeTiled) {
  try {
    zorp::tile_starts(100, 192, 0.5f);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "image smaller than patch (pad first)");
  }
  EXPECT_THROW(zorp::tile_starts(10, 0, 0.5f), std::invalid_argument);
  EXPECT_THROW(zorp::tile_starts(10, 4, 0.0f), std::invalid_argument);
  EXPECT_THROW(zorp::tile_starts(10, 4, std::nanf("")), std::invalid_argument);
  EXPECT_THROW(zorp::tile_starts(int64_t{1} << 40, 1, 1e-30f), std::invalid_argument);
}

TEST(GaussianWeights, PeakOnTheUpperMiddleIndexOfEachAxis) {
  const int64_t one[3] = {1, 1, 1};
  EXPECT_THAT(zorp::gaussian_weights(one, 0.125f, 10.0f), ElementsAre(10.0f));
  // A relative tolerance: float rounding of the exponent's argument moves the last digits.
  auto near = [](float v) { return ::testing::FloatNear(v, 1e-6f * v); };
  const int64_t fours[3][3] = {{4, 1, 1}, {1, 4, 1}, {1, 1, 4}};
  for (const auto& p : fours) {
    EXPECT_THAT(zorp::gaussian_weights(p, 0.125f, 10.0f),
                ElementsAre(near(0.0033546262f), near(1.3533528f), 10.0f, near(1.3533528f)));
  }
  const int64_t five[3] = {1, 5, 1};
  EXPECT_THAT(zorp::gaussian_weights(five, 0.125f, 10.0f),
              ElementsAre(near(0.059760217f), near(2.7803729f), 10.0f, near(2.7803729f),
                          near(0.059760217f)));
}

TEST(GaussianWeights, EveryValueAsComputedOnItsOwn) {
  // The map is computed about its centre and mirrored; each value must still be the one the
  // formula gives at its own index: exp in double of the single-precision sum, rounded, then
  // scaled to the peak in double. Even and odd extents, extents of 1 and 2, and a narrow
  // Gaussian whose tails underflow.
  struct Case {
    int64_t p[3];
    float sigma_scale;
  };
  const Case cases[] = {{{6, 5, 8}, 0.125f}, {{7, 2, 1}, 0.125f}, {{1, 9, 4}, 0.3f}, {{3, 3, 40}, 0.02f}};
  for (const Case& c : cases) {
    std::vector<float> u2[3];
    for (int a = 0; a < 3; ++a) {
      const float sigma = static_cast<float>(c.p[a]) * c.sigma_scale;
      for (int64_t i = 0; i < c.p[a]; ++i) {
        const float u = (static_cast<float>(i) - static_cast<float>(c.p[a] / 2)) / sigma;
        u2[a].push_back(u * u);
      }
    }
    std::vector<float> expected;
    double largest = 0.0;
    for (int64_t z = 0; z < c.p[0]; ++z)
      for (int64_t y = 0; y < c.p[1]; ++y)
        for (int64_t x = 0; x < c.p[2]; ++x) {
          const float s = (u2[2][static_cast<size_t>(x)] + u2[1][static_cast<size_t>(y)]) + u2[0][static_cast<size_t>(z)];
          const double v = std::exp(-0.5 * static_cast<double>(s));
          largest = std::max(largest, v);
          expected.push_back(static_cast<float>(v));
        }
    float smallest = 0.0f;
    for (float& v : expected) {
      v = static_cast<float>(static_cast<double>(v) * (10.0 / largest));
      if (v > 0.0f && (smallest == 0.0f || v < smallest)) smallest = v;
    }
    for (float& v : expected) v = v == 0.0f ? smallest : v;
    const zorp::FloatBuffer w = zorp::gaussian_weights(c.p, c.sigma_scale, 10.0f, 3);
    ASSERT_EQ(w.size(), expected.size());
    for (size_t i = 0; i < w.size(); ++i) {
      ASSERT_EQ(std::memcmp(&w[i], &expected[i], sizeof(float)), 0)
          << "patch " << c.p[0] << "x" << c.p[1] << "x" << c.p[2] << ", value " << i << ": " << w[i]
          << " against " << expected[i];
    }
  }
}

TEST(GaussianWeights, NoZeroWeightsAndTheSameMapOnAnyThreadCount) {
  // A narrow Gaussian underflows to 0 far from the centre; those become the smallest weight.
  const int64_t line[3] = {1, 1, 64};
  const zorp::FloatBuffer w = zorp::gaussian_weights(line, 0.01f, 10.0f);
  const float smallest = *std::min_element(w.begin(), w.end());
  EXPECT_GT(smallest, 0.0f);
  EXPECT_EQ(w[0], smallest);
  EXPECT_EQ(w[32], 10.0f);

  const int64_t patch[3] = {9, 6, 7};
  const zorp::FloatBuffer one = zorp::gaussian_weights(patch, 0.125f, 10.0f, 1);
  EXPECT_EQ(zorp::gaussian_weights(patch, 0.125f, 10.0f, 7), one);
  EXPECT_EQ(zorp::gaussian_weights(patch, 0.125f, 10.0f, 16), one);
  EXPECT_EQ(one[(4 * 6 + 3) * 7 + 3], 10.0f);
}

// ---- Work split ----

TEST(SplitUnits, EveryWorkerGetsAContiguousShare) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  // 18 classes of one patch slice on 16 threads: every thread has work.
  EXPECT_EQ(zorp::split_units(18, 16),
            (Ranges{{0, 2}, {2, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11},
                    {11, 12}, {12, 13}, {13, 14}, {14, 15}, {15, 16}, {16, 17}, {17, 18}}));
  EXPECT_EQ(zorp::split_units(3, 16), (Ranges{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(zorp::split_units(5, 1), (Ranges{{0, 5}}));
  EXPECT_EQ(zorp::split_units(5, 0), (Ranges{{0, 5}}));
  EXPECT_TRUE(zorp::split_units(0, 4).empty());
  EXPECT_EQ(zorp::worker_count(7), 7);
  EXPECT_GE(zorp::worker_count(0), 1);
  EXPECT_GE(zorp::worker_count(-3), 1);
}

// For a test's span: run_ranges's teams refused beyond `limit` threads besides the caller (-1:
// never).
struct TeamAndRefusals {
  explicit TeamAndRefusals(int limit) { zorp::set_thread_start_limit_for_testing(limit); }
  void refuse_after(int limit) { zorp::set_thread_start_limit_for_testing(limit); }
  ~TeamAndRefusals() { zorp::set_thread_start_limit_for_testing(-1); }
};

// Every range runs exactly once, on teams of as many threads as ranges or fewer (one thread:
// all on the caller), again after the teams were released; a team the system refuses a thread
// is the loop's error, and none of its ranges has run.
TEST(RunRanges, EveryRangeOnceAndAThreadTheSystemRefuses) {
  TeamAndRefusals setting(-1);
  for (int64_t workers : {2, 5, 13}) {
    const auto ranges = zorp::split_units(workers * 5, workers);
    ASSERT_EQ(static_cast<int64_t>(ranges.size()), workers);
    for (int64_t threads : {int64_t{0}, int64_t{1}, int64_t{2}}) {
      for (int round = 0; round < 2; ++round) {
        std::vector<std::atomic<int>> done(static_cast<size_t>(workers * 5));
        zorp::run_ranges(
            ranges,
            [&](int64_t first, int64_t end) {
              for (int64_t u = first; u < end; ++u) done[static_cast<size_t>(u)].fetch_add(1);
            },
            threads);
        for (const auto& d : done) EXPECT_EQ(d.load(), 1) << workers << " ranges on " << threads;
        if (round == 0) zorp::release_host_threads();
      }
    }
  }

  zorp::release_host_threads();
  setting.refuse_after(2);
  const auto ranges = zorp::split_units(25, 5);
  std::atomic<int> calls{0};
  EXPECT_THROW(zorp::run_ranges(ranges, [&](int64_t, int64_t) { calls.fetch_add(1); }), std::system_error);
  EXPECT_EQ(calls.load(), 0);
  // Teams within the limit still run.
  const auto few = zorp::split_units(10, 3);
  zorp::run_ranges(few, [&](int64_t, int64_t) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 3);
}

// Every value is zero, whatever the buffer held and however many threads fill it, at sizes
// below and above the threshold for threads and off the chunk size.
TEST(ZeroFill, EveryValueZeroOnAnyThreadCount) {
  for (int64_t count : {int64_t{5}, int64_t{17} * 65536 + 3, int64_t{40} * 65536}) {
    for (int64_t workers : {1, 3, 8}) {
      zorp::FloatBuffer buffer;
      buffer.resize(static_cast<size_t>(count));
      std::fill(buffer.begin(), buffer.end(), std::numeric_limits<float>::quiet_NaN());
      zorp::zero_fill(buffer, count, workers);
      ASSERT_EQ(buffer.size(), static_cast<size_t>(count));
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.0f), count) << count << " on " << workers;
    }
  }
}

// ---- Accumulation of one tile ----

// Every accumulator value under the tile gains exactly g * s (one rounded product, one rounded
// sum), whether the scores come channels-last (transposed while read) or class-major, on any
// thread count; a non-finite score anywhere is reported.
TEST(AccumulateTile, EachValueGainsItsWeightedScoreInEitherScoreLayout) {
  struct RestoreVectors {
    ~RestoreVectors() { zorp::set_vector512_for_testing(true); }
  } restore;
  struct Case {
    int64_t classes;
    int64_t patch[3];
    int64_t origin[3];
    int64_t padded[3];
  } cases[] = {
      {1, {2, 3, 5}, {1, 0, 2}, {4, 4, 9}},             // one class
      {3, {2, 2, 17}, {0, 1, 0}, {3, 4, 20}},           // a few classes, a row past one vector
      {18, {3, 4, 96}, {1, 2, 5}, {5, 7, 110}},         // the served models' class count
      {20, {2, 3, 15}, {0, 0, 1}, {2, 4, 16}},          // sixteen classes and four more, short rows
      {37, {2, 2, 300}, {0, 1, 3}, {2, 3, 310}},        // rows longer than one block of values
      {18, {2, 9, 100}, {1, 0, 2}, {4, 10, 103}},       // slices of several runs, a row across two
      {5, {2, 2, 1700}, {0, 1, 1}, {2, 3, 1702}},       // rows longer than a run
      {2, {24, 2, 20}, {1, 0, 0}, {26, 3, 21}},         // ranges of several slices, added a few at a time
  };
  for (const auto& c : cases) {
    const int64_t C = c.classes;
    const int64_t patch_voxels = c.patch[0] * c.patch[1] * c.patch[2];
    const int64_t padded_voxels = c.padded[0] * c.padded[1] * c.padded[2];
    std::vector<float> gaussian(static_cast<size_t>(patch_voxels));
    for (size_t v = 0; v < gaussian.size(); ++v) gaussian[v] = 0.1f + static_cast<float>(v % 29) * 0.37f;
    // Class-major scores and the same values channels-last; some are -0, whose product added to
    // a zero sum is +0.
    std::vector<float> class_major(static_cast<size_t>(C * patch_voxels));
    std::vector<float> channels_last(class_major.size());
    for (int64_t k = 0; k < C; ++k) {
      for (int64_t v = 0; v < patch_voxels; ++v) {
        const float score = (k + v) % 11 == 0 ? -0.0f : static_cast<float>((k * 7919 + v * 104729) % 2003) / 97.0f - 9.0f;
        class_major[static_cast<size_t>(k * patch_voxels + v)] = score;
        channels_last[static_cast<size_t>(v * C + k)] = score;
      }
    }
    // A tile of the first fold finds sums only where earlier tiles covered it (here the first
    // half slice, the first third of the rows and the first two fifths of each row); elsewhere the
    // accumulator holds leftovers (NaN), which the tile overwrites as if they were zeros.
    const int64_t covered[3] = {c.patch[0] / 2, c.patch[1] / 3, 2 * c.patch[2] / 5};
    auto first_covered = [&](int64_t z, int64_t y, int64_t x) {
      return z >= covered[0] && y >= covered[1] && x >= covered[2];
    };
    for (bool first_cover : {false, true}) {
      std::vector<float> start(static_cast<size_t>(C * padded_voxels));
      for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<float>(i % 613) * 0.01f;
      std::vector<float> want = start;
      for (int64_t k = 0; k < C; ++k)
        for (int64_t z = 0; z < c.patch[0]; ++z)
          for (int64_t y = 0; y < c.patch[1]; ++y)
            for (int64_t x = 0; x < c.patch[2]; ++x) {
              const int64_t v = (z * c.patch[1] + y) * c.patch[2] + x;
              const auto a = static_cast<size_t>(((k * c.padded[0] + c.origin[0] + z) * c.padded[1] + c.origin[1] + y) *
                                                     c.padded[2] + c.origin[2] + x);
              if (first_cover && first_covered(z, y, x)) {
                start[a] = std::numeric_limits<float>::quiet_NaN();
                want[a] = 0.0f;
              }
              want[a] += gaussian[static_cast<size_t>(v)] * class_major[static_cast<size_t>(k * patch_voxels + v)];
            }
      for (bool last : {false, true}) {
        // Three threads also with the plain loops in place of the sixteen-wide ones.
        for (int64_t run : {1, 3, 8, -3}) {
          const int64_t workers = run < 0 ? -run : run;
          zorp::set_vector512_for_testing(run > 0);
          SCOPED_TRACE("classes " + std::to_string(C) + (last ? " channels-last" : " class-major") + ", " +
                       std::to_string(workers) + " threads" + (first_cover ? ", first cover" : "") +
                       (run < 0 ? ", plain loops" : ""));
          std::vector<float> acc = start;
          std::vector<float> scores = last ? channels_last : class_major;
          zorp::TileAccumulation tile{acc.data(), scores.data(), gaussian.data(), C,
                                      c.patch[0], c.patch[1], c.patch[2], c.origin[0], c.origin[1], c.origin[2],
                                      c.padded[0], c.padded[1], c.padded[2]};
          tile.channels_last = last;
          tile.first_cover = first_cover;
          std::copy(covered, covered + 3, tile.covered);
          ASSERT_TRUE(zorp::accumulate_tile(tile, workers));
          ASSERT_EQ(std::memcmp(acc.data(), want.data(), acc.size() * sizeof(float)), 0);
          // One bad score, in the last class of the last voxel, then in the first of the first.
          for (size_t at : {scores.size() - 1, size_t(0)}) {
            for (float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
              std::vector<float> poisoned = scores;
              poisoned[at] = bad;
              tile.scores = poisoned.data();
              EXPECT_FALSE(zorp::accumulate_tile(tile, workers));
            }
          }
        }
      }
    }
  }
}

// An interrupt stops a tile's addition between slices: on one thread, a tile whose ranges are
// whole slices adds nothing once the user has asked to stop (the call then ends).
TEST(AccumulateTile, AnInterruptStopsTheAdditionBetweenSlices) {
  const int64_t C = 2, patch[3] = {24, 2, 20}, padded[3] = {24, 2, 20};
  const size_t values = static_cast<size_t>(C * patch[0] * patch[1] * patch[2]);
  std::vector<float> gaussian(values / C, 1.0f), scores(values, 2.0f);
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "interrupted" : "not interrupted");
    static bool asked;
    asked = stop;
    const zorp::InterruptScope scope([] { return asked; });
    std::vector<float> acc(values, 1.0f);
    zorp::TileAccumulation tile{acc.data(), scores.data(), gaussian.data(), C, patch[0], patch[1], patch[2],
                                0, 0, 0, padded[0], padded[1], padded[2]};
    EXPECT_TRUE(zorp::accumulate_tile(tile, 1));
    EXPECT_EQ(std::count(acc.begin(), acc.end(), stop ? 1.0f : 3.0f), static_cast<std::ptrdiff_t>(values));
  }
}

// ---- Normalisation and crop in place ----

TEST(PadVolume, TheVolumeAtItsOffsetsAndZerosAroundWhateverTheStorageHeld) {
  // Storage that held other values before (a larger earlier volume): every padded value must be
  // written, the zeros around the volume included. Padding on no axis, one axis, every axis, and
  // odd margins (the larger half after the volume).
  struct Case {
    int64_t extents[3], padded[3];
  } cases[] = {
      {{4, 5, 6}, {4, 5, 6}}, {{4, 5, 6}, {7, 5, 6}}, {{4, 5, 6}, {4, 8, 9}}, {{3, 2, 5}, {8, 9, 10}},
  };
  for (const auto& c : cases) {
    Volume v;
    v.reset(c.extents[0], c.extents[1], c.extents[2]);
    for (size_t i = 0; i < v.samples.size(); ++i) v.samples[i] = static_cast<float>(i + 1);
    for (int64_t workers : {1, 3}) {
      Volume padded;
      padded.samples.assign(1000, -7.0f);
      padded.nz = c.padded[0];
      padded.ny = c.padded[1];
      padded.nx = c.padded[2];
      zorp::pad_volume(v, padded, workers);
      ASSERT_EQ(padded.samples.size(), static_cast<size_t>(c.padded[0] * c.padded[1] * c.padded[2]));
      int64_t o[3];
      for (int a = 0; a < 3; ++a) o[a] = (c.padded[a] - c.extents[a]) / 2;
      for (int64_t z = 0; z < c.padded[0]; ++z)
        for (int64_t y = 0; y < c.padded[1]; ++y)
          for (int64_t x = 0; x < c.padded[2]; ++x) {
            const int64_t iz = z - o[0], iy = y - o[1], ix = x - o[2];
            const bool in = iz >= 0 && iz < c.extents[0] && iy >= 0 && iy < c.extents[1] && ix >= 0 &&
                            ix < c.extents[2];
            const float expected = in ? static_cast<float>((iz * c.extents[1] + iy) * c.extents[2] + ix + 1) : 0.0f;
            ASSERT_EQ(padded.samples[static_cast<size_t>((z * c.padded[1] + y) * c.padded[2] + x)], expected)
                << z << " " << y << " " << x << ", " << workers << " workers";
          }
    }
  }
}

TEST(NormalizeAndCrop, InPlaceMatchesACopyForAnyPaddingAndThreadCount) {
  struct Case {
    int64_t classes;
    int64_t padded[3], extents[3], offsets[3];
  } cases[] = {
      {3, {6, 5, 7}, {6, 5, 7}, {0, 0, 0}},      // nothing padded: a flat pass
      {18, {9, 8, 8}, {5, 6, 7}, {2, 1, 0}},     // padding on every axis
      {18, {9, 8, 8}, {8, 8, 8}, {0, 0, 0}},     // one extra layer after: class 0 stays put
      {5, {4, 70, 3}, {4, 69, 3}, {0, 0, 0}},    // gap grows slowly: serial rounds first
      {4, {3, 200, 300}, {2, 200, 300}, {1, 0, 0}},  // large rows: parallel rounds
  };
  for (const auto& c : cases) {
    ClassVolume acc;
    acc.nc = c.classes;
    acc.nz = c.padded[0];
    acc.ny = c.padded[1];
    acc.nx = c.padded[2];
    const int64_t plane = c.padded[0] * c.padded[1] * c.padded[2];
    acc.samples.resize(static_cast<size_t>(c.classes * plane));
    for (size_t i = 0; i < acc.samples.size(); ++i) acc.samples[i] = static_cast<float>(i % 9973) + 0.5f;
    std::vector<float> weights(static_cast<size_t>(plane));
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.25f + static_cast<float>(i % 13);

    std::vector<float> want;
    for (int64_t k = 0; k < c.classes; ++k)
      for (int64_t z = 0; z < c.extents[0]; ++z)
        for (int64_t y = 0; y < c.extents[1]; ++y)
          for (int64_t x = 0; x < c.extents[2]; ++x) {
            const int64_t v = ((c.offsets[0] + z) * c.padded[1] + c.offsets[1] + y) * c.padded[2] +
                              c.offsets[2] + x;
            want.push_back(acc.samples[static_cast<size_t>(k * plane + v)] /
                           (3.0f * weights[static_cast<size_t>(v)]));
          }
    for (int64_t workers : {1, 3, 8}) {
      ClassVolume a = acc;
      zorp::normalize_and_crop(a, zorp::FloatBuffer(weights.begin(), weights.end()), 3, c.extents,
                               c.offsets, workers);
      EXPECT_EQ(std::vector<float>(a.samples.begin(), a.samples.end()), want) << "case with " << c.classes << " classes, workers " << workers;
      EXPECT_EQ(a.nz, c.extents[0]);
      EXPECT_EQ(a.ny, c.extents[1]);
      EXPECT_EQ(a.nx, c.extents[2]);
    }
  }
}

// ---- The whole window ----

TEST_F(SlidingWindowTest, ResultIsTheEnginesScoreEverywhereOnAnyThreadCount) {
  struct Case {
    const char* what;
    int64_t volume[3], patch[3];
    int64_t classes;
    int folds;
  } cases[] = {
      {"smaller than the patch, odd/even/odd padding", {5, 6, 7}, {8, 8, 8}, 18, 1},
      {"equal to the patch", {8, 6, 8}, {8, 6, 8}, 3, 2},
      {"thin along z, several tiles along y and x", {3, 20, 19}, {6, 8, 8}, 18, 2},
      {"several uneven tiles on every axis", {13, 11, 17}, {8, 6, 8}, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Volume v = coded_volume(c.volume[0], c.volume[1], c.volume[2]);
    auto log = std::make_shared<EngineLog>();
    const ClassVolume one = run(v, c.patch, c.classes, 1, c.folds, fake_factory(log, c.classes));
    expect_scores_everywhere(one, v, c.classes, c.folds);
    const std::vector<float> plain = plain_window(v, c.patch, c.classes, c.folds);
    EXPECT_TRUE(one.samples.size() == plain.size() &&
                std::memcmp(one.samples.data(), plain.data(), plain.size() * sizeof(float)) == 0)
        << "not bit for bit the plain sum";
    for (int32_t threads : {7, 16}) {
      const ClassVolume many =
          run(v, c.patch, c.classes, threads, c.folds, fake_factory(log, c.classes));
      EXPECT_TRUE(same_bits(one, many)) << threads << " threads";
    }
    // Scores that the engine lends, in either layout, are added exactly as copied ones.
    for (Lending lending : {Lending::kClassMajor, Lending::kChannelsLast}) {
      for (int32_t threads : {1, 7}) {
        const ClassVolume lent = run(v, c.patch, c.classes, threads, c.folds,
                                     fake_factory(log, c.classes, DeviceMode::kNone, {}, lending));
        EXPECT_TRUE(same_bits(one, lent))
            << threads << " threads, "
            << (lending == Lending::kChannelsLast ? "channels-last" : "class-major");
      }
    }
  }
}

// A call's large buffers (here the accumulator, 35 MB) come from the blocks an earlier call left
// behind, full of whatever that call wrote: the result keeps its bits.
TEST_F(SlidingWindowTest, BlocksLeftByAnEarlierCallGiveTheSameScores) {
  const int64_t patch[3] = {32, 48, 48};
  const Volume v = coded_volume(60, 90, 90);
  auto log = std::make_shared<EngineLog>();
  const EngineFactory make = fake_factory(log, 18, DeviceMode::kNone, {}, Lending::kChannelsLast);
  zorp::release_idle_blocks();
  const ClassVolume fresh = run(v, patch, 18, 4, 2, make);
  const std::vector<float> want(fresh.samples.begin(), fresh.samples.end());
  zorp::set_block_fill_for_testing(0xff);  // every block handed out starts as NaNs
  for (int call = 0; call < 2; ++call) {
    const ClassVolume again = run(v, patch, 18, 4, 2, make);
    EXPECT_GT(zorp::idle_block_bytes() + again.samples.size() * sizeof(float), zorp::kKeptBlockBytes);
    EXPECT_TRUE(again.samples.size() == want.size() &&
                std::memcmp(again.samples.data(), want.data(), want.size() * sizeof(float)) == 0)
        << "call " << call;
  }
  zorp::set_block_fill_for_testing(0);
  zorp::release_idle_blocks();
  EXPECT_EQ(zorp::idle_block_bytes(), 0u);
}

TEST(KeptBlocks, ABlockWaitsForTheNextBufferOfAboutItsSize) {
  constexpr size_t kMiB = size_t{1} << 20;
  auto floats = [](size_t mib) { return mib * kMiB / sizeof(float); };
  zorp::release_idle_blocks();
  const float* first = nullptr;
  {
    zorp::FloatBuffer a(floats(40));
    first = a.data();
  }
  EXPECT_EQ(zorp::idle_block_bytes(), 40 * kMiB);
  {
    zorp::FloatBuffer b(floats(36));  // fits the idle block without wasting half of it
    EXPECT_EQ(b.data(), first);
    EXPECT_EQ(zorp::idle_block_bytes(), 0u);
    zorp::FloatBuffer small(floats(16));  // below the kept size: the ordinary heap
    EXPECT_EQ(zorp::idle_block_bytes(), 0u);
  }
  EXPECT_EQ(zorp::idle_block_bytes(), 40 * kMiB);
  {
    zorp::FloatBuffer big(floats(100));  // nothing fits: the smaller idle block goes first
    EXPECT_EQ(zorp::idle_block_bytes(), 0u);
  }
  {
    zorp::FloatBuffer c(floats(36));  // the idle 100 MiB would waste most of itself: it waits
    EXPECT_EQ(zorp::idle_block_bytes(), 100 * kMiB);
  }
  EXPECT_EQ(zorp::idle_block_bytes(), 136 * kMiB);
  zorp::release_idle_blocks();
  EXPECT_EQ(zorp::idle_block_bytes(), 0u);
}

TEST_F(SlidingWindowTest, DeviceAccumulationAndItsRefusal) {
  const Volume v = coded_volume(9, 7, 13);
  const int64_t patch[3] = {6, 8, 8};
  const ClassVolume host = run(v, patch, 5, 3, 1, fake_factory(std::make_shared<EngineLog>(), 5));

  setenv("ZORPIZE_PHASE", "1", 1);
  auto on = std::make_shared<EngineLog>();
  ::testing::internal::CaptureStderr();
  const ClassVolume device = run(v, patch, 5, 3, 1, fake_factory(on, 5, DeviceMode::kAccumulates));
  const std::string on_err = ::testing::internal::GetCapturedStderr();
  // The device adds the same products in the same order as the host path.
  EXPECT_TRUE(same_bits(host, device));
  EXPECT_THAT(on->extents, ElementsAre(9, 8, 13));
  // z starts 0, 3; one y start; x starts 0, 3, 5 (the stride 2.5 rounds up).
  EXPECT_THAT(on->events, ElementsAre("make fold0", "num_classes fold0", "begin fold0",
                                      "accumulate fold0", "accumulate fold0", "accumulate fold0",
                                      "accumulate fold0", "accumulate fold0", "accumulate fold0",
                                      "end fold0", "destroy fold0"));
  EXPECT_THAT(on_err, HasSubstr("[sliding] fold 0 GPU accumulation: ON\n"));

  auto refused = std::make_shared<EngineLog>();
  ::testing::internal::CaptureStderr();
  const ClassVolume fallback =
      run(v, patch, 5, 3, 1, fake_factory(refused, 5, DeviceMode::kBeginFails));
  const std::string refused_err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(same_bits(host, fallback));
  EXPECT_THAT(refused->events,
              ElementsAre("make fold0", "num_classes fold0", "begin fold0", "run_tile fold0",
                          "run_tile fold0", "run_tile fold0", "run_tile fold0", "run_tile fold0",
                          "run_tile fold0", "destroy fold0"));
  EXPECT_THAT(refused_err,
              HasSubstr("[sliding] fold 0 GPU accumulation: begin() failed -> host path\n"));
}

TEST_F(SlidingWindowTest, ClassCountMismatchNamesTheFoldBeforeAnyOfItsTiles) {
  const Volume v = coded_volume(5, 6, 7);
  const int64_t patch[3] = {8, 8, 8};
  auto log = std::make_shared<EngineLog>();
  try {
    run(v, patch, 18, 4, 3, fake_factory(log, 18, DeviceMode::kNone, {{"fold2", 17}}));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "fold 2 (fold2) declares num_classes=17 but caller passed num_classes=18");
  }
  // Each engine is gone before the next is made; the third is destroyed unused.
  EXPECT_THAT(log->events,
              ElementsAre("make fold0", "num_classes fold0", "run_tile fold0", "destroy fold0",
                          "make fold1", "num_classes fold1", "run_tile fold1", "destroy fold1",
                          "make fold2", "num_classes fold2", "destroy fold2"));
}

// The system refuses one of the host loops' threads: the call ends with that error, and the
// fold's engine is gone.
TEST_F(SlidingWindowTest, AThreadTheSystemRefusesIsTheCallsError) {
  const Volume v = coded_volume(13, 11, 17);
  const int64_t patch[3] = {8, 6, 8};
  auto log = std::make_shared<EngineLog>();
  const int32_t threads = 5;
  zorp::release_host_threads();
  TeamAndRefusals setting(1);
  try {
    run(v, patch, 18, threads, 1, fake_factory(log, 18));
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("could not start a worker thread of the sliding window"));
  }
  setting.refuse_after(-1);
  const auto made = std::count(log->events.begin(), log->events.end(), std::string("make fold0"));
  EXPECT_EQ(made, std::count(log->events.begin(), log->events.end(), std::string("destroy fold0")));
  // Without the refusal the same call runs through.
  const ClassVolume many = run(v, patch, 18, threads, 1, fake_factory(log, 18));
  EXPECT_TRUE(same_bits(many, run(v, patch, 18, 1, 1, fake_factory(log, 18))));
}

// Damaged weights give NaN or infinite scores: the call ends naming the fold's model instead of
// returning labels that are all 0. Lent channels-last scores are poisoned in their last value
// (the last class of the last voxel), which the thread with the last classes adds.
TEST_F(SlidingWindowTest, NonFiniteScoresNameTheModel) {
  const Volume v = coded_volume(5, 6, 7);
  const int64_t patch[3] = {8, 8, 8};
  for (const Lending lending : {Lending::kNone, Lending::kChannelsLast})
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    auto log = std::make_shared<EngineLog>();
    const EngineFactory fakes = fake_factory(log, 3, DeviceMode::kNone, {}, lending);
    const EngineFactory poisoned = [&](const std::string& path, const int64_t p[3], int32_t threads,
                                       const std::string& device, const EngineOptions& options,
                                       bool verbose) -> std::unique_ptr<Engine> {
      struct Poisoned : Engine {
        std::unique_ptr<Engine> inner;
        float value;
        void run_tile(const float* in, float* scores) override {
          inner->run_tile(in, scores);
          scores[100] = value;
        }
        ScoreView run_tile_in_place(const float* in) override {
          ScoreView view = inner->run_tile_in_place(in);
          if (view.data != nullptr) const_cast<float*>(view.data)[3 * 8 * 8 * 8 - 1] = value;
          return view;
        }
        int64_t num_classes() const override { return inner->num_classes(); }
      };
      std::unique_ptr<Engine> inner = fakes(path, p, threads, device, options, verbose);
      if (path != "fold1") return inner;
      auto engine = std::make_unique<Poisoned>();
      engine->inner = std::move(inner);
      engine->value = bad;
      return engine;
    };
    try {
      run(v, patch, 3, 2, 2, poisoned);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "fold 1 (fold1): the model's scores are not finite numbers (NaN or Inf); its "
                   "weights are damaged or unusable");
    }
  }
}

// An interrupt stops the window between tiles: no further tile runs, and every engine is gone.
TEST_F(SlidingWindowTest, InterruptStopsBetweenTiles) {
  const Volume v = coded_volume(13, 11, 17);
  const int64_t patch[3] = {8, 6, 8};
  auto log = std::make_shared<EngineLog>();
  static std::shared_ptr<EngineLog> watched;
  watched = log;
  // The user presses Ctrl-C while the second tile runs.
  const zorp::InterruptScope scope([] {
    int tiles = 0;
    for (const std::string& e : watched->events) tiles += e.rfind("run_tile", 0) == 0;
    return tiles >= 2;
  });
  bool interrupted = false;
  try {
    run(v, patch, 4, 3, 2, fake_factory(log, 4));
  } catch (const zorp::Interrupted&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_THAT(log->events, ElementsAre("make fold0", "num_classes fold0", "run_tile fold0", "run_tile fold0",
                                       "destroy fold0"));
  watched.reset();
}

TEST_F(SlidingWindowTest, FirstModelIsCheckedBeforeTheLargeBuffersAreMade) {
  // A padded grid of 4096^3 voxels would need terabytes: the mismatch must come first.
  const Volume v = coded_volume(1, 1, 1);
  const int64_t patch[3] = {4096, 4096, 4096};
  auto log = std::make_shared<EngineLog>();
  try {
    run(v, patch, 18, 1, 1, fake_factory(log, 17));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "fold 0 (fold0) declares num_classes=17 but caller passed num_classes=18");
  }
}

// The call's memory is checked before the first session is made, and the session takes its plan
// after that: the window's large buffers (here 35 MB for the accumulator) are checked against
// what is left once it exists, and refused before they are made when they do not fit.
TEST_F(SlidingWindowTest, LargeBuffersThatNoLongerFitAfterTheSessionAreRefused) {
  struct Restore {
    ~Restore() { MNN::setAvailableMemoryForTesting(0); }
  } restore;
  const int64_t patch[3] = {32, 48, 48};
  const Volume v = coded_volume(60, 90, 90);
  zorp::release_idle_blocks();
  for (uint64_t available : {uint64_t{16} << 20, uint64_t{1} << 30}) {
    SCOPED_TRACE(std::to_string(available >> 20) + " MiB available");
    MNN::setAvailableMemoryForTesting(available);
    auto log = std::make_shared<EngineLog>();
    std::string error;
    try {
      run(v, patch, 18, 1, 2, fake_factory(log, 18));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (available < (uint64_t{1} << 30)) {
      EXPECT_THAT(error, HasSubstr("not enough memory for this call: once the model's session was prepared, the "
                                  "sliding window's buffers needed about 3"));
      EXPECT_THAT(error, HasSubstr("but only 16 MB were available"));
      EXPECT_THAT(log->events, ElementsAre("make fold0", "num_classes fold0", "destroy fold0"));
    } else {
      EXPECT_EQ(error, "");
    }
  }
  zorp::release_idle_blocks();
}

TEST_F(SlidingWindowTest, BadArgumentsFailBeforeAnyEngineIsMade) {
  const Volume good = coded_volume(4, 4, 4);
  Volume short_samples = good;
  short_samples.samples.pop_back();
  const int64_t patch[3] = {4, 4, 4};
  const int64_t flat[3] = {4, 0, 4};
  const int64_t huge[3] = {int64_t{1} << 40, int64_t{1} << 40, 1};
  struct Case {
    const char* message;
    const Volume* volume;
    const int64_t* patch;
    int64_t classes;
    int folds;
    float step;
  } cases[] = {
      {"no model paths provided", &good, patch, 18, 0, 0.5f},
      {"patch extents must be at least 1 (got 4, 0, 4)", &good, flat, 18, 1, 0.5f},
      {"num_classes=0 is out of range (1 to 256)", &good, patch, 0, 1, 0.5f},
      {"num_classes=1000000000000 is out of range (1 to 256)", &good, patch, 1000000000000, 1,
       0.5f},
      {"tile step must lie in (0, 1], a fraction of the patch", &good, patch, 18, 1, 1.5f},
      {"working volume holds 63 samples for extents 4x4x4", &short_samples, patch, 18, 1, 0.5f},
      {"is too large", &good, huge, 18, 1, 0.5f},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<EngineLog>();
    try {
      zorp::sliding_window(*c.volume, fold_paths(c.folds), c.patch, c.classes, 1, c.step, false,
                           "cpu", "", EngineOptions{}, fake_factory(log, c.classes));
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_TRUE(log->events.empty()) << c.message;
  }
}

TEST_F(SlidingWindowTest, ConsoleLinesAndWhatTheFactoryReceives) {
  zorp::set_verbose(true);
  const Volume v = coded_volume(12, 6, 7);  // padded to 12x8x8: two tiles along z
  const int64_t patch[3] = {8, 8, 8};
  auto log = std::make_shared<EngineLog>();
  EngineOptions options;
  options.gpu = 3;
  zorp::sliding_window(v, {"a/fold0", "b/fold1"}, patch, 2, 5, 0.5f, true, "opencl", "tune/dir",
                       options, fake_factory(log, 2));
  EXPECT_EQ(take_console(),
            "[infer]    image (Z,Y,X) (12,8,8)  patch (8,8,8)  step 0.50  tiles 2  weights 2  "
            "backend mnn\n"
            "[weight]   1/2  a/fold0\n"
            "[tile]     [##########----------] 1/2 (50%)\n"
            "[tile]     [####################] 2/2 (100%)\n"
            "[weight]   2/2  b/fold1\n"
            "[tile]     [##########----------] 1/2 (50%)\n"
            "[tile]     [####################] 2/2 (100%)\n");
  EXPECT_THAT(log->patch, ElementsAre(8, 8, 8));
  EXPECT_EQ(log->threads, 5);
  EXPECT_EQ(log->device, "opencl");
  EXPECT_TRUE(log->verbose);
  EXPECT_EQ(log->options.gpu, 3);
  EXPECT_EQ(log->options.engine_cache, "tune/dir");  // empty cache takes trt_cache
  options.engine_cache = "own";
  zorp::sliding_window(v, {"fold0"}, patch, 2, 5, 0.5f, true, "cpu", "tune/dir", options,
                       fake_factory(log, 2));
  EXPECT_EQ(log->options.engine_cache, "own");

  zorp::set_verbose(false);
  take_console();
  run(v, patch, 2, 1, 1, fake_factory(log, 2));
  EXPECT_EQ(take_console(), "");
}

TEST_F(SlidingWindowTest, TimingLinesOnlyWhenASwitchIsPresent) {
  const Volume v = coded_volume(12, 6, 7);
  const int64_t patch[3] = {8, 8, 8};
  ::testing::internal::CaptureStderr();
  const ClassVolume quiet = run(v, patch, 3, 2, 2, fake_factory(std::make_shared<EngineLog>(), 3));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  for (const char* name : {"ZORPIZE_PHASE", "ZORPIZE_OP_PROFILE"}) {
    setenv(name, "", 1);  // present with any value, even an empty one
    ::testing::internal::CaptureStderr();
    const ClassVolume timed =
        run(v, patch, 3, 2, 2, fake_factory(std::make_shared<EngineLog>(), 3));
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv(name);
    EXPECT_TRUE(same_bits(quiet, timed)) << name;
    for (const char* fold : {"0", "1"}) {
      const std::string f(fold);
      EXPECT_THAT(err, HasSubstr("[sliding] fold " + f +
                                 " make_engine (model load + session + resize): "));
      EXPECT_THAT(err, HasSubstr("\n[sliding] fold " + f +
                                 " CPU/GPU split over 2 tiles:\n  patch gather (CPU)      : "));
    }
    EXPECT_THAT(err, HasSubstr("  run_tile (GPU+xfer)     : "));
    EXPECT_THAT(err, HasSubstr("  gaussian accumulate(CPU): "));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("GPU accumulation")));  // host-only engines
  }
}

}  // namespace
