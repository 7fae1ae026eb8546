// Each operator against a plain double-precision reference, on the reference path and the
// fast path with 1 and 8 threads at every vector-kernel level the machine runs. Built twice,
// with and without the 3-D convolution geometry decomposition (ZORP_TEST_GEOMETRY).
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include <MNN/GeometrySwitch.hpp>

#include "mnn/cpu/CPUKernels.hpp"
#include "tests/mnn/layer_norm_reference.hpp"
#include "tests/mnn/mnn_model_builder.hpp"
#include "tests/mnn/mnn_test_util.hpp"
#include "tests/support/failing_new.hpp"

using namespace zorp_test;

namespace {

class GeometryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zorp_test::setTestGeometry());
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GeometryEnvironment);

using MNN::kernels::Level;

// A way through the runtime: the reference executions, or the fast ones at a kernel level.
struct Path {
  RunOptions options;
  Level level;
};

std::vector<Path> allPaths() {
  std::vector<Path> paths = {{{1, true}, MNN::kernels::bestLevel()}};
  // The decomposition replaces the convolutions the levels differ in: one level is enough there.
  const std::vector<Level> levels = ZORP_TEST_GEOMETRY ? std::vector<Level>{MNN::kernels::bestLevel()}
                                                       : std::vector<Level>{Level::Portable, Level::Avx2, Level::Avx512};
  for (Level level : levels) {
    if (MNN::kernels::tableFor(level) == nullptr) continue;
    paths.push_back({{1, false}, level});
    paths.push_back({{8, false}, level});
  }
  return paths;
}

std::string pathName(const Path& p) {
  return std::string(p.options.reference ? "reference" : "fast") + " threads=" + std::to_string(p.options.threads) +
         " kernels=" + MNN::kernels::tableFor(p.level)->name;
}

// Sessions resized in this scope take the path's kernel level.
class LevelScope {
 public:
  explicit LevelScope(Level level) { MNN::kernels::useLevel(level); }
  ~LevelScope() { MNN::kernels::useLevel(MNN::kernels::bestLevel()); }
};

struct Volume5 {
  std::vector<int> shape;  // N, C, D, H, W
  std::vector<double> data;
  int64_t at(int n, int c, int d, int h, int w) const {
    return ((((int64_t)n * shape[1] + c) * shape[2] + d) * shape[3] + h) * shape[4] + w;
  }
};

Volume5 toVolume(const std::vector<int>& shape, const std::vector<float>& values) {
  return Volume5{shape, std::vector<double>(values.begin(), values.end())};
}

std::vector<float> toFloats(const Volume5& v) { return std::vector<float>(v.data.begin(), v.data.end()); }

// Resolved pads of one axis (SAME: half before, the rest after).
void pads(const ConvSpec& s, int axis, int in, int* begin, int* end) {
  const int span = (s.kernel[axis] - 1) * s.dilate[axis] + 1;
  if (s.padMode == 2) {
    const int out = (in + s.stride[axis] - 1) / s.stride[axis];
    const int total = std::max(0, (out - 1) * s.stride[axis] + span - in);
    *begin = total / 2;
    *end = total - total / 2;
  } else if (s.padMode == 1) {
    *begin = *end = 0;
  } else {
    *begin = s.pads[axis];
    *end = s.pads.size() == 6 ? s.pads[axis + 3] : s.pads[axis];
  }
}

Volume5 convRef(const Volume5& x, const ConvSpec& s) {
  int pb[3], pe[3], out[3];
  for (int a = 0; a < 3; ++a) {
    pads(s, a, x.shape[2 + a], &pb[a], &pe[a]);
    out[a] = (x.shape[2 + a] + pb[a] + pe[a] - ((s.kernel[a] - 1) * s.dilate[a] + 1)) / s.stride[a] + 1;
  }
  Volume5 y{{x.shape[0], s.cout, out[0], out[1], out[2]}, {}};
  y.data.assign((size_t)y.shape[0] * s.cout * out[0] * out[1] * out[2], 0.0);
  const int K = s.kernel[0] * s.kernel[1] * s.kernel[2];
  for (int n = 0; n < y.shape[0]; ++n)
    for (int co = 0; co < s.cout; ++co)
      for (int od = 0; od < out[0]; ++od)
        for (int oh = 0; oh < out[1]; ++oh)
          for (int ow = 0; ow < out[2]; ++ow) {
            double acc = s.bias.empty() ? 0.0 : s.bias[co];
            for (int ci = 0; ci < s.cin; ++ci)
              for (int kz = 0; kz < s.kernel[0]; ++kz)
                for (int ky = 0; ky < s.kernel[1]; ++ky)
                  for (int kx = 0; kx < s.kernel[2]; ++kx) {
                    const int id = od * s.stride[0] - pb[0] + kz * s.dilate[0];
                    const int ih = oh * s.stride[1] - pb[1] + ky * s.dilate[1];
                    const int iw = ow * s.stride[2] - pb[2] + kx * s.dilate[2];
                    if (id < 0 || ih < 0 || iw < 0 || id >= x.shape[2] || ih >= x.shape[3] || iw >= x.shape[4]) continue;
                    const int k = (kz * s.kernel[1] + ky) * s.kernel[2] + kx;
                    acc += (double)s.weight[((size_t)co * s.cin + ci) * K + k] * x.data[x.at(n, ci, id, ih, iw)];
                  }
            if (s.relu) acc = std::max(acc, 0.0);
            y.data[y.at(n, co, od, oh, ow)] = acc;
          }
  return y;
}

Volume5 deconvRef(const Volume5& x, const ConvSpec& s) {
  int out[3];
  for (int a = 0; a < 3; ++a) {
    const int pe = s.pads.size() == 6 ? s.pads[a + 3] : s.pads[a];
    out[a] = (x.shape[2 + a] - 1) * s.stride[a] + (s.kernel[a] - 1) * s.dilate[a] + 1 - s.pads[a] - pe +
             (s.outPads.empty() ? 0 : s.outPads[a]);
  }
  Volume5 y{{x.shape[0], s.cout, out[0], out[1], out[2]}, {}};
  y.data.assign((size_t)y.shape[0] * s.cout * out[0] * out[1] * out[2], 0.0);
  const int K = s.kernel[0] * s.kernel[1] * s.kernel[2];
  for (int n = 0; n < y.shape[0]; ++n)
    for (int co = 0; co < s.cout; ++co)
      for (int od = 0; od < out[0]; ++od)
        for (int oh = 0; oh < out[1]; ++oh)
          for (int ow = 0; ow < out[2]; ++ow) {
            double acc = s.bias.empty() ? 0.0 : s.bias[co];
            for (int ci = 0; ci < s.cin; ++ci)
              for (int kz = 0; kz < s.kernel[0]; ++kz)
                for (int ky = 0; ky < s.kernel[1]; ++ky)
                  for (int kx = 0; kx < s.kernel[2]; ++kx) {
                    // od = id*s - p + k*dil
                    const int nd = od + s.pads[0] - kz * s.dilate[0];
                    const int nh = oh + s.pads[1] - ky * s.dilate[1];
                    const int nw = ow + s.pads[2] - kx * s.dilate[2];
                    if (nd < 0 || nh < 0 || nw < 0 || nd % s.stride[0] || nh % s.stride[1] || nw % s.stride[2]) continue;
                    const int id = nd / s.stride[0], ih = nh / s.stride[1], iw = nw / s.stride[2];
                    if (id >= x.shape[2] || ih >= x.shape[3] || iw >= x.shape[4]) continue;
                    const int k = (kz * s.kernel[1] + ky) * s.kernel[2] + kx;
                    acc += (double)s.weight[((size_t)ci * s.cout + co) * K + k] * x.data[x.at(n, ci, id, ih, iw)];
                  }
            y.data[y.at(n, co, od, oh, ow)] = acc;
          }
  return y;
}

void fillWeights(ConvSpec& s, uint32_t seed, bool bias = true) {
  const size_t K = (size_t)s.kernel[0] * s.kernel[1] * s.kernel[2];
  s.weight = randomValues((size_t)s.cin * s.cout * K, seed);
  if (bias) s.bias = randomValues((size_t)s.cout, seed + 1);
}

// Runs a one-input model on every path and checks against `expected` (channel-first).
void expectAllPaths(const std::vector<uint8_t>& model, const std::vector<int>& shape, const std::vector<float>& input,
                    const std::vector<float>& expected, double tolerance, const std::vector<int>& expectedShape = {}) {
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  ASSERT_TRUE(net);
  std::map<std::pair<bool, Level>, std::vector<float>> byPath;  // the first result of each kind of path
  for (const Path& path : allPaths()) {
    SCOPED_TRACE(pathName(path));
    LevelScope scope(path.level);
    std::string error;
    std::vector<int> outShape;
    const std::vector<float> got = runModel(net.get(), shape, input, path.options, &error, &outShape);
    ASSERT_FALSE(got.empty()) << error;
    if (!expectedShape.empty()) {
      EXPECT_EQ(outShape, expectedShape);
    }
    EXPECT_LE(maxAbsDiff(got, expected), tolerance);
    // Any number of threads gives the same bits.
    const auto first = byPath.emplace(std::make_pair(path.options.reference, path.level), got).first;
    EXPECT_EQ(std::memcmp(first->second.data(), got.data(), got.size() * sizeof(float)), 0);
  }
}

struct ConvCase {
  const char* name;
  std::vector<int> input;  // N, C, D, H, W
  ConvSpec spec;
  bool transposed;
};

ConvSpec spec(int cin, int cout, std::vector<int> k, std::vector<int> s, std::vector<int> p, std::vector<int> d = {1, 1, 1},
              std::vector<int> outPads = {}, int padMode = 0, bool relu = false) {
  ConvSpec c;
  c.cin = cin;
  c.cout = cout;
  c.kernel = k;
  c.stride = s;
  c.pads = p;
  c.dilate = d;
  c.outPads = outPads;
  c.padMode = padMode;
  c.relu = relu;
  return c;
}

const ConvCase kConvCases[] = {
    {"asymmetric", {1, 3, 7, 6, 9}, spec(3, 5, {3, 2, 1}, {1, 2, 3}, {1, 0, 0, 0, 1, 0}), false},
    {"strided221", {1, 5, 9, 10, 5}, spec(5, 7, {3, 3, 3}, {2, 2, 1}, {1, 1, 1, 1, 1, 1}), false},
    {"pointwise", {1, 8, 4, 5, 3}, spec(8, 18, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}), false},
    {"dilated", {1, 4, 8, 7, 9}, spec(4, 3, {3, 3, 3}, {1, 1, 1}, {2, 1, 2}, {2, 1, 2}), false},
    {"same", {1, 6, 7, 11, 5}, spec(6, 9, {3, 4, 2}, {2, 3, 1}, {}, {1, 1, 1}, {}, 2), false},
    {"valid_relu", {1, 2, 6, 5, 7}, spec(2, 4, {2, 3, 2}, {1, 1, 2}, {}, {1, 1, 1}, {}, 1, true), false},
    {"wide", {2, 17, 5, 6, 7}, spec(17, 19, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false},
    {"deconv_asymmetric", {1, 3, 4, 5, 3}, spec(3, 5, {3, 2, 3}, {2, 1, 3}, {1, 0, 1, 1, 0, 0}, {1, 1, 1}, {1, 0, 2}), true},
    {"deconv_unet", {1, 16, 5, 6, 4}, spec(16, 8, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 1, 1}), true},
    {"deconv_anisotropic", {1, 9, 4, 4, 5}, spec(9, 18, {3, 3, 3}, {2, 2, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 1, 0}), true},
    {"deconv_nopad", {1, 5, 3, 4, 5}, spec(5, 3, {2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}), true},
    // Winograd tiles cut by odd extents, channel counts filling no vector, batches, no padding.
    {"winograd_odd", {1, 13, 7, 9, 11}, spec(13, 19, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false},
    {"winograd_valid_batch", {2, 9, 6, 5, 7}, spec(9, 6, {3, 3, 3}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}), false},
    {"winograd_asymmetric_pad", {1, 40, 5, 6, 9}, spec(40, 33, {3, 3, 3}, {1, 1, 1}, {0, 1, 2, 2, 1, 0}), false},
    {"deconv_odd_channels", {1, 7, 3, 5, 4}, spec(7, 11, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 0, 1}), true},
    {"deconv_anisotropic_wide", {2, 20, 3, 4, 5}, spec(20, 5, {3, 3, 3}, {2, 2, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 1, 0}), true},
    {"pointwise_batch", {2, 21, 3, 4, 7}, spec(21, 18, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}), false},
    // Large enough for tiles whose patch lies wholly inside (the kernels' fast path).
    {"winograd_interior", {1, 16, 13, 11, 10}, spec(16, 10, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false},
    // Enough tiles for blocks of many tiles per product, the last block of each item partial.
    {"winograd_long_blocks", {1, 5, 43, 40, 41}, spec(5, 11, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false},
    // Extents below one Winograd tile, a pad wider than the kernel's reach, a K past the gemm's
    // depth block, pointwise strides and pads, and transposed phases that no tap reaches.
    {"winograd_below_tile", {1, 8, 1, 2, 3}, spec(8, 5, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false},
    {"winograd_below_tile_batch", {2, 9, 5, 3, 2}, spec(9, 17, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false},
    {"winograd_pad2", {1, 8, 3, 2, 1}, spec(8, 3, {3, 3, 3}, {1, 1, 1}, {2, 2, 2, 2, 2, 2}), false},
    {"pointwise_deep", {1, 320, 3, 4, 5}, spec(320, 17, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}), false},
    {"pointwise_strided_padded", {2, 5, 5, 4, 7}, spec(5, 3, {1, 1, 1}, {2, 3, 2}, {1, 0, 2, 0, 1, 1}), false},
    {"deconv_untouched_phases", {1, 3, 3, 2, 3}, spec(3, 5, {1, 1, 1}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}, {1, 1, 1}), true},
    {"deconv_stride_past_kernel", {2, 4, 2, 3, 1}, spec(4, 6, {2, 2, 2}, {3, 3, 3}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}, {2, 0, 1}), true},
    {"deconv_dilated", {1, 5, 3, 3, 4}, spec(5, 3, {3, 2, 3}, {2, 2, 3}, {1, 1, 2, 0, 1, 1}, {2, 3, 1}, {1, 2, 0}), true},
    {"deconv_one_voxel", {1, 17, 1, 1, 1}, spec(17, 1, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 1, 1}), true},
};

class ConvTest : public ::testing::TestWithParam<ConvCase> {};

// Winograd transforms round in proportion to the outputs' magnitude: 1e-4 absolute, or 1e-5 of
// the largest output when that is more.
double convTolerance(const Volume5& ref) {
  double largest = 0.0;
  for (double v : ref.data) largest = std::max(largest, std::fabs(v));
  return std::max(1e-4, 1e-5 * largest);
}

TEST_P(ConvTest, MatchesDoubleReference) {
  ConvCase c = GetParam();
  fillWeights(c.spec, 7);
  NetBuilder b;
  b.input("x", c.input);
  b.conv("conv", "x", "y", c.spec, c.transposed);
  const std::vector<float> x = randomValues((size_t)c.input[0] * c.input[1] * c.input[2] * c.input[3] * c.input[4], 3);
  const Volume5 ref = c.transposed ? deconvRef(toVolume(c.input, x), c.spec) : convRef(toVolume(c.input, x), c.spec);
  expectAllPaths(b.finish(), c.input, x, toFloats(ref), convTolerance(ref), ref.shape);
}

INSTANTIATE_TEST_SUITE_P(Ops, ConvTest, ::testing::ValuesIn(kConvCases),
                         [](const ::testing::TestParamInfo<ConvCase>& p) { return std::string(p.param.name); });

// Outputs too large to stay in the caches are written past them (aligned whole vectors only): the
// same values as plain stores, which the same call makes into storage one float off alignment.
TEST(WinogradKernels, StreamedOutputsMatchPlainStores) {
  MNN::kernels::WinogradGrid g;
  const int extent[3] = {64, 128, 128};
  for (int a = 0; a < 3; ++a) {
    g.in[a] = g.out[a] = extent[a];
    g.pad[a] = 1;
    g.tiles[a] = extent[a] / 4;
  }
  const int cout = 16;
  const int count = 5;
  const int64_t tile0 = (7 * g.tiles[1] + 3) * g.tiles[2] + g.tiles[2] - 2;  // the run crosses a row of tiles
  const int64_t positionStride = count * cout;
  const std::vector<float> M = randomValues((size_t)216 * positionStride, 41);
  const std::vector<float> bias = randomValues(cout, 42);
  std::vector<float> shift(cout);  // set by each call to the first tile's first voxel
  const size_t voxels = (size_t)extent[0] * extent[1] * extent[2];
  std::vector<float> storage(2 * (voxels * cout + 32));
  float* aligned = storage.data() + ((64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64) / sizeof(float);
  float* shifted = aligned + voxels * cout + 17;
  for (Level level : {Level::Portable, Level::Avx2, Level::Avx512}) {
    const MNN::kernels::Table* k = MNN::kernels::tableFor(level);
    if (k == nullptr) continue;
    SCOPED_TRACE(k->name);
    std::vector<float> stats(2 * 2 * cout, 0.0f);
    k->winogradOutput(g, M.data(), cout, cout, positionStride, tile0, count, bias.data(), cout, aligned, cout,
                      stats.data(), shift.data());
    k->winogradOutput(g, M.data(), cout, cout, positionStride, tile0, count, bias.data(), cout, shifted, cout,
                      stats.data() + 2 * cout, shift.data());
    EXPECT_EQ(std::memcmp(aligned, shifted, voxels * cout * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(stats.data(), stats.data() + 2 * cout, 2 * cout * sizeof(float)), 0);
  }
}

// Convolutions feeding convolutions: intermediate tensors in the backend's own storage format,
// channel counts that fill no whole channel block.
TEST(ConvChain, ConvDeconvPointwise) {
  ConvSpec a = spec(3, 20, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
  ConvSpec d = spec(20, 7, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 1, 1});
  ConvSpec h = spec(7, 5, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0});
  fillWeights(a, 11);
  fillWeights(d, 12);
  fillWeights(h, 13);
  NetBuilder b;
  const std::vector<int> shape = {1, 3, 5, 4, 6};
  b.input("x", shape);
  b.conv("a", "x", "a_out", a);
  b.conv("d", "a_out", "d_out", d, true);
  b.conv("h", "d_out", "y", h);
  const std::vector<float> x = randomValues(3 * 5 * 4 * 6, 5);
  const Volume5 ref = convRef(deconvRef(convRef(toVolume(shape, x), a), d), h);
  expectAllPaths(b.finish(), shape, x, toFloats(ref), 1e-3, ref.shape);
}

// The instance normalisation chain without an affine and with the activation on the flattened
// tensor (an affine of ones and zeros folded away); buildInstanceNorm (the builder's header)
// writes it with the affine after the reshape back.
void buildFoldedInstanceNorm(NetBuilder& b, const std::string& in, const std::string& out) {
  b.reshape(in + "_flat", {in}, in + "_flat_t", {0, 0, -1});
  b.convert(in + "_tr", in + "_flat_t", in + "_tr_t", 2, 0);
  b.layerNorm(in + "_ln", in + "_tr_t", in + "_ln_t", {-1}, 1e-5f);
  b.relu(in + "_relu", in + "_ln_t", in + "_relu_t", 0.01f);
  b.shape(in + "_shape", in, in + "_shape_t");
  b.reshape(in + "_back", {in + "_relu_t", in + "_shape_t"}, out, {});
}

// Operator types that a run goes through.
std::vector<std::string> runTypes(const std::vector<uint8_t>& model, const std::vector<int>& shape,
                                  const RunOptions& options) {
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  MNN::BackendConfig backend;
  MNN::Session* session = net->createSession(cpuConfig(options, &backend));
  net->resizeTensor(net->getSessionInput(session, nullptr), shape);
  net->resizeSession(session);
  std::vector<std::string> types;
  MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
    types.push_back(info->type());
    return true;
  };
  net->runSessionWithCallBackInfo(session, nullptr, after);
  return types;
}

Volume5 instanceNormRef(const Volume5& x, const std::vector<float>& gamma, const std::vector<float>& beta, bool relu) {
  Volume5 y = x;
  const int64_t S = (int64_t)x.shape[2] * x.shape[3] * x.shape[4];
  for (int n = 0; n < x.shape[0]; ++n)
    for (int c = 0; c < x.shape[1]; ++c) {
      const double* p = x.data.data() + x.at(n, c, 0, 0, 0);
      double mean = 0, var = 0;
      for (int64_t i = 0; i < S; ++i) mean += p[i];
      mean /= S;
      for (int64_t i = 0; i < S; ++i) var += (p[i] - mean) * (p[i] - mean);
      var /= S;
      for (int64_t i = 0; i < S; ++i) {
        double v = (p[i] - mean) / std::sqrt(var + 1e-5) * gamma[c] + beta[c];
        if (relu && v < 0) v *= 0.01;
        y.data[x.at(n, c, 0, 0, 0) + i] = v;
      }
    }
  return y;
}

TEST(InstanceNormChain, AfterConvolutionOddChannels) {
  for (int channels : {5, 19}) {
    SCOPED_TRACE("channels=" + std::to_string(channels));
    ConvSpec a = spec(2, channels, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
    fillWeights(a, 21);
    NetBuilder b;
    const std::vector<int> shape = {1, 2, 6, 5, 7};
    b.input("x", shape);
    b.conv("a", "x", "a_out", a);
    buildInstanceNorm(b, "a_out", "y", channels, 31, true);
    const std::vector<float> x = randomValues(2 * 6 * 5 * 7, 9);
    const Volume5 ref = instanceNormRef(convRef(toVolume(shape, x), a), randomValues(channels, 31),
                                        randomValues(channels, 32), true);
    const std::vector<uint8_t> model = b.finish();
    expectAllPaths(model, shape, x, toFloats(ref), 1e-4, ref.shape);
    // The fast path runs the chain as one command.
    const std::vector<std::string> types = runTypes(model, shape, {2, false});
    EXPECT_EQ(std::count(types.begin(), types.end(), "InstanceNorm"), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), "LayerNorm"), 0);
  }
}

TEST(InstanceNormChain, FoldedAffineWithActivationBeforeReshape) {
  const std::vector<int> shape = {1, 2, 5, 6, 7};
  NetBuilder b;
  b.input("x", shape);
  ConvSpec a = spec(2, 12, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
  fillWeights(a, 71);
  b.conv("a", "x", "a_out", a);
  buildFoldedInstanceNorm(b, "a_out", "y");
  const std::vector<float> x = randomValues(2 * 5 * 6 * 7, 6);
  const Volume5 ref = instanceNormRef(convRef(toVolume(shape, x), a), std::vector<float>(12, 1.0f),
                                      std::vector<float>(12, 0.0f), true);
  const std::vector<uint8_t> model = b.finish();
  expectAllPaths(model, shape, x, toFloats(ref), 1e-4, ref.shape);
  const std::vector<std::string> types = runTypes(model, shape, {2, false});
  EXPECT_EQ(std::count(types.begin(), types.end(), "InstanceNorm"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "ReLU"), 0);
}

// A chain whose intermediate results are read elsewhere too must not be fused away.
TEST(InstanceNormChain, IntermediateAlsoAnOutput) {
  const std::vector<int> shape = {1, 3, 4, 4, 4};
  NetBuilder b;
  b.input("x", shape);
  ConvSpec a = spec(3, 3, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0});
  fillWeights(a, 41);
  b.conv("a", "x", "a_out", a);
  buildInstanceNorm(b, "a_out", "y", 3, 51, false);
  const std::vector<uint8_t> model = b.finish({"y", "a_out_ln_t"});
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  ASSERT_TRUE(net);
  const std::vector<float> x = randomValues(3 * 64, 4);
  const Volume5 conv = convRef(toVolume(shape, x), a);
  const Volume5 norm = instanceNormRef(conv, std::vector<float>(3, 1.0f), std::vector<float>(3, 0.0f), false);
  for (const Path& path : allPaths()) {
    SCOPED_TRACE(pathName(path));
    LevelScope scope(path.level);
    MNN::BackendConfig backend;
    MNN::Session* session = net->createSession(cpuConfig(path.options, &backend));
    ASSERT_NE(session, nullptr);
    MNN::Tensor* in = net->getSessionInput(session, nullptr);
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(shape, const_cast<float*>(x.data()), MNN::Tensor::CAFFE));
    ASSERT_TRUE(in->copyFromHostTensor(host.get()));
    ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
    MNN::Tensor* ln = net->getSessionOutput(session, "a_out_ln_t");
    ASSERT_NE(ln, nullptr);
    EXPECT_EQ(ln->shape(), (std::vector<int>{1, 3, 64}));
    std::unique_ptr<MNN::Tensor> lnHost(MNN::Tensor::createHostTensorFromDevice(ln, true));
    ASSERT_TRUE(lnHost);
    std::vector<float> got(lnHost->host<float>(), lnHost->host<float>() + lnHost->elementSize());
    EXPECT_LE(maxAbsDiff(got, toFloats(norm)), 1e-4);
    net->releaseSession(session);
  }
}

Volume5 concatChannels(const Volume5& a, const Volume5& b) {
  Volume5 y{{a.shape[0], a.shape[1] + b.shape[1], a.shape[2], a.shape[3], a.shape[4]}, {}};
  const size_t spatial = (size_t)a.shape[2] * a.shape[3] * a.shape[4];
  for (int n = 0; n < a.shape[0]; ++n) {
    y.data.insert(y.data.end(), a.data.begin() + n * a.shape[1] * spatial, a.data.begin() + (n + 1) * a.shape[1] * spatial);
    y.data.insert(y.data.end(), b.data.begin() + n * b.shape[1] * spatial, b.data.begin() + (n + 1) * b.shape[1] * spatial);
  }
  return y;
}

// A U-Net in miniature, two batch items, odd extents: every way the fast path fuses a
// normalisation (statistics gathered by the Winograd or implicit-gemm convolution that writes
// the tensor; the affine applied by the convolutions that read it, stride-2 ones included, or
// written out for a transposed convolution), a concatenation read in place, a pointwise head. One
// convolution's outputs sit far from zero (bias 20, small weights), as a one-pass variance
// would not survive.
struct MiniUNet {
  std::vector<int> shape = {2, 3, 10, 9, 8};
  std::vector<uint8_t> model;
  std::vector<float> input;
  std::vector<ConvSpec> convs;

  MiniUNet() {
    ConvSpec a = spec(3, 8, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
    ConvSpec b = spec(8, 8, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
    ConvSpec c = spec(8, 16, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1});
    ConvSpec d = spec(16, 16, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
    ConvSpec u = spec(16, 8, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 0, 1});
    ConvSpec e = spec(16, 8, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
    ConvSpec f = spec(8, 8, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
    ConvSpec h = spec(8, 5, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0});
    uint32_t seed = 100;
    for (ConvSpec* s : {&a, &b, &c, &d, &u, &e, &f, &h}) fillWeights(*s, seed += 10);
    for (float& w : b.weight) w *= 0.02f;
    for (float& v : b.bias) v += 20.0f;
    NetBuilder n;
    n.input("x", shape);
    n.conv("a", "x", "a_out", a);
    buildInstanceNorm(n, "a_out", "a_n", 8, 201, true);
    n.conv("b", "a_n", "b_out", b);
    buildInstanceNorm(n, "b_out", "b_n", 8, 203, true);
    n.conv("c", "b_n", "c_out", c);
    buildInstanceNorm(n, "c_out", "c_n", 16, 205, true);
    n.conv("d", "c_n", "d_out", d);
    buildInstanceNorm(n, "d_out", "d_n", 16, 207, true);
    n.conv("u", "d_n", "u_out", u, true);
    n.concat("cat", {"b_n", "u_out"}, "cat_out", 1);
    n.conv("e", "cat_out", "e_out", e);
    buildInstanceNorm(n, "e_out", "e_n", 8, 209, true);
    n.conv("f", "e_n", "f_out", f);
    buildInstanceNorm(n, "f_out", "f_n", 8, 211, true);
    n.conv("h", "f_n", "y", h);
    model = n.finish();
    input = randomValues((size_t)2 * 3 * 10 * 9 * 8, 12);
    convs = {a, b, c, d, u, e, f, h};
  }

  Volume5 reference() const {
    auto norm = [](const Volume5& v, uint32_t s) {
      return instanceNormRef(v, randomValues(v.shape[1], s), randomValues(v.shape[1], s + 1), true);
    };
    const Volume5 an = norm(convRef(toVolume(shape, input), convs[0]), 201);
    const Volume5 bn = norm(convRef(an, convs[1]), 203);
    const Volume5 dn = norm(convRef(norm(convRef(bn, convs[2]), 205), convs[3]), 207);
    const Volume5 cat = concatChannels(bn, deconvRef(dn, convs[4]));
    return convRef(norm(convRef(norm(convRef(cat, convs[5]), 209), convs[6]), 211), convs[7]);
  }
};

TEST(FusedConvolutions, MiniUNetMatchesDoubleReference) {
  const MiniUNet net;
  const Volume5 expected = net.reference();
  // A whole network: the fixtures' tolerance (the reference path, accumulating in float from
  // the bias of 20, is the least exact one here).
  expectAllPaths(net.model, net.shape, net.input, toFloats(expected), 1e-3, expected.shape);
  if (ZORP_TEST_GEOMETRY) return;
  // The normalisation left as a command: the one a transposed convolution reads (written out).
  const std::vector<std::string> types = runTypes(net.model, net.shape, {2, false});
  EXPECT_EQ(std::count(types.begin(), types.end(), "InstanceNorm"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "Concat"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "LayerNorm"), 0);
}

// A normalisation read only by a convolution is applied as the convolution reads its input,
// with and without the activation, on tiles inside the volume and at its faces; its statistics
// come from the convolution that writes its input (Winograd, implicit gemm, transposed), and no
// normalisation command is left. Channel counts that fill no vector, one input channel, odd
// extents, batches.
struct NormBetweenCase {
  const char* name;
  std::vector<int> shape;
  ConvSpec a;  // writes the normalised tensor
  bool aTransposed;
  ConvSpec b;  // reads it
  bool relu;
};

TEST(FusedConvolutions, NormalisationAppliedWhileReading) {
  const NormBetweenCase cases[] = {
      {"winograd_relu", {1, 8, 11, 10, 10}, spec(8, 9, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false,
       spec(9, 6, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), true},
      {"winograd_affine", {1, 8, 11, 10, 10}, spec(8, 9, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false,
       spec(9, 6, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false},
      {"one_channel_strided_reader", {1, 1, 9, 8, 7}, spec(1, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false,
       spec(1, 6, {3, 3, 3}, {2, 2, 1}, {1, 1, 1, 1, 1, 1}), true},
      {"odd_channels_batch_stride2", {2, 5, 7, 9, 6}, spec(5, 19, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false,
       spec(19, 7, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}), true},
      {"one_channel_dilated_reader", {1, 1, 6, 7, 9}, spec(1, 1, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}), false,
       spec(1, 3, {3, 2, 3}, {1, 2, 2}, {1, 0, 2, 1, 1, 1}, {1, 2, 2}), false},
      {"dilated_reader", {2, 4, 6, 7, 9}, spec(4, 5, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}), false,
       spec(5, 3, {3, 2, 3}, {1, 2, 2}, {1, 0, 2, 1, 1, 1}, {1, 2, 2}), true},
      {"transposed_writer", {2, 6, 4, 5, 3}, spec(6, 5, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 1, 0}),
       true, spec(5, 4, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), true},
      // More output lines of a full task's width than a convolution makes tasks: several lines
      // share a task and its part of the statistics.
      {"writer_of_many_long_lines", {1, 1, 66, 64, 256}, spec(1, 2, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), false,
       spec(2, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}), true},
  };
  uint32_t seed = 300;
  for (NormBetweenCase c : cases) {
    SCOPED_TRACE(c.name);
    fillWeights(c.a, seed += 10);
    fillWeights(c.b, seed += 10);
    const int mid = c.a.cout;
    NetBuilder n;
    n.input("x", c.shape);
    n.conv("a", "x", "a_out", c.a, c.aTransposed);
    buildInstanceNorm(n, "a_out", "a_n", mid, seed + 5, c.relu);
    n.conv("b", "a_n", "y", c.b);
    const std::vector<float> x =
        randomValues((size_t)c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3] * c.shape[4], seed + 7);
    const Volume5 in = toVolume(c.shape, x);
    const Volume5 aOut = c.aTransposed ? deconvRef(in, c.a) : convRef(in, c.a);
    const Volume5 an = instanceNormRef(aOut, randomValues(mid, seed + 5), randomValues(mid, seed + 6), c.relu);
    const Volume5 ref = convRef(an, c.b);
    const std::vector<uint8_t> model = n.finish();
    expectAllPaths(model, c.shape, x, toFloats(ref), 1e-3, ref.shape);
    if (ZORP_TEST_GEOMETRY) continue;
    const std::vector<std::string> types = runTypes(model, c.shape, {2, false});
    EXPECT_EQ(std::count(types.begin(), types.end(), "InstanceNorm"), 0);
  }
}

// Statistics gathered by a Winograd convolution whose outputs have a mean far larger than their
// spread (positive weights over an input far from zero, not the bias): the variance must keep
// its precision, as a plain sum of squares in float would not.
TEST(FusedConvolutions, StatisticsOfOutputsFarFromZero) {
  const std::vector<int> shape = {2, 8, 26, 25, 24};
  ConvSpec a = spec(8, 8, {3, 3, 3}, {1, 1, 1}, {0, 0, 0, 0, 0, 0});
  ConvSpec h = spec(8, 4, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0});
  fillWeights(a, 401);
  fillWeights(h, 403);
  for (float& w : a.weight) w = 0.05f + 0.05f * std::fabs(w);
  std::vector<float> x = randomValues((size_t)2 * 8 * 26 * 25 * 24, 16);
  for (float& v : x) v += 30.0f;
  NetBuilder n;
  n.input("x", shape);
  n.conv("a", "x", "a_out", a);
  buildInstanceNorm(n, "a_out", "a_n", 8, 405, true);
  n.conv("h", "a_n", "y", h);
  const Volume5 an = instanceNormRef(convRef(toVolume(shape, x), a), randomValues(8, 405), randomValues(8, 406), true);
  const Volume5 ref = convRef(an, h);
  expectAllPaths(n.finish(), shape, x, toFloats(ref), 1e-3, ref.shape);
}

// The same where the first output voxel alone lies far from the rest: channels of 30 +- 0.001
// whose first voxel is 0, through a convolution that copies them. Sums taken about that voxel
// alone, in float, would lose the variance (the output was 0.5 % off; now within 0.01 %).
TEST(FusedConvolutions, StatisticsAboutAnOutlyingFirstVoxel) {
  const std::vector<int> shape = {1, 8, 48, 48, 48};
  ConvSpec a = spec(8, 8, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
  ConvSpec h = spec(8, 1, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0});
  fillWeights(a, 501);
  fillWeights(h, 503);
  std::fill(a.weight.begin(), a.weight.end(), 0.0f);
  std::fill(a.bias.begin(), a.bias.end(), 0.0f);
  for (int c = 0; c < 8; ++c) a.weight[(static_cast<size_t>(c) * 8 + c) * 27 + 13] = 1.0f;  // the centre tap
  const int64_t voxels = 48 * 48 * 48;
  std::vector<float> x = randomValues(static_cast<size_t>(8 * voxels), 17);
  for (float& v : x) v = 30.0f + 0.001f * v;
  for (int c = 0; c < 8; ++c) x[static_cast<size_t>(c * voxels)] = 0.0f;
  NetBuilder n;
  n.input("x", shape);
  n.conv("a", "x", "a_out", a);
  buildInstanceNorm(n, "a_out", "a_n", 8, 505, false);
  n.conv("h", "a_n", "y", h);
  const Volume5 ref = convRef(instanceNormRef(toVolume(shape, x), randomValues(8, 505), randomValues(8, 506), false), h);
  const std::vector<uint8_t> model = n.finish();
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  ASSERT_TRUE(net);
  std::string error;
  const std::vector<float> got = runModel(net.get(), shape, x, {2, false}, &error);
  ASSERT_FALSE(got.empty()) << error;
  const std::vector<float> want = toFloats(ref);
  EXPECT_LE(maxAbsDiff(got, want), 5e-4 * std::fabs(want[0])) << "first output " << got[0] << ", want " << want[0];
}

// Work is split by the shapes alone: any number of threads, any run, the same bits.
TEST(FusedConvolutions, ResultsDoNotDependOnThreads) {
  const MiniUNet net;
  InterpreterPtr interpreter(MNN::Interpreter::createFromBuffer(net.model.data(), net.model.size()));
  ASSERT_TRUE(interpreter);
  std::string error;
  const std::vector<float> first = runModel(interpreter.get(), net.shape, net.input, {1, false}, &error);
  ASSERT_FALSE(first.empty()) << error;
  for (int threads : {3, 8, 8}) {
    SCOPED_TRACE("threads=" + std::to_string(threads));
    const std::vector<float> again = runModel(interpreter.get(), net.shape, net.input, {threads, false}, &error);
    ASSERT_EQ(again.size(), first.size()) << error;
    EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(float)), 0);
  }
}

// An allocation that fails anywhere in a resize (graph passes, the backend's own convolutions
// and normalisations, the memory plan) leaves the session not ready with a reason, whether the
// resize was asked for or came with a run; nothing of the previous resize runs, and the next
// resize recovers. The caller's OpenMP thread count, which the backend sets for its resize,
// comes back whether the resize fails or not. Every convolution here is one of the backend's own.
TEST(FusedConvolutions, AllocationFailureAnywhereInAResizeIsAnErrorStatus) {
  ConvSpec a = spec(8, 8, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
  ConvSpec h = spec(16, 4, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0});
  ConvSpec u = spec(4, 3, {3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}, {1, 1, 1});
  fillWeights(a, 401);
  fillWeights(h, 403);
  fillWeights(u, 405);
  NetBuilder n;
  n.input("x", {1, 8, 4, 5, 3});
  n.conv("a", "x", "a_out", a);
  buildInstanceNorm(n, "a_out", "a_n", 8, 407, true);
  n.concat("cat", {"a_n", "x"}, "cat_out", 1);
  n.conv("h", "cat_out", "h_out", h);
  n.conv("u", "h_out", "y", u, true);
  const std::vector<uint8_t> model = n.finish();
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  ASSERT_TRUE(net);
  MNN::BackendConfig backend;
  MNN::Session* session = net->createSession(cpuConfig({2, false}, &backend));
  ASSERT_NE(session, nullptr);
  MNN::Tensor* input = net->getSessionInput(session, nullptr);
  const int callerThreads = omp_get_max_threads();
  struct RestoreThreads {
    int threads;
    ~RestoreThreads() { omp_set_num_threads(threads); }
  } restore{callerThreads};
  omp_set_num_threads(5);  // neither the session's 2 nor the default
  int failures = 0;
  for (long countdown = 0;; ++countdown) {
    net->resizeTensor(input, {1, 8, 4, 5, 3});
    net->resizeSession(session);
    int status = -1;
    ASSERT_TRUE(net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status));
    ASSERT_EQ(status, 0);
    net->resizeTensor(input, {1, 8, 9, 6, 7});
    const bool byRun = countdown % 2 == 1;
    // A run stops failing allocations at its first operator: only its resize is under test.
    long leftAtFirstOperator = -2;
    const MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
      if (leftAtFirstOperator == -2) leftAtFirstOperator = gAllocationsLeft.exchange(-1);
      return true;
    };
    const MNN::TensorCallBackWithInfo after;
    ::testing::internal::CaptureStderr();
    gAllocationsLeft.store(countdown);
    MNN::ErrorCode runCode = MNN::NO_ERROR;
    if (byRun) {
      runCode = net->runSessionWithCallBackInfo(session, before, after);
    } else {
      net->resizeSession(session);
    }
    const long left = gAllocationsLeft.exchange(-1);
    const bool failed = (leftAtFirstOperator != -2 ? leftAtFirstOperator : left) < 0;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(omp_get_max_threads(), 5) << "allocation " << countdown;
    ASSERT_TRUE(net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status));
    if (!failed) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(runCode, MNN::NO_ERROR);
      break;
    }
    SCOPED_TRACE("allocation " + std::to_string(countdown) + (byRun ? " in a run" : " in resizeSession"));
    if (status == 0) {
      // Recovered (a sort that works without its buffer): the session runs.
      EXPECT_EQ(runCode, MNN::NO_ERROR);
      ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
      continue;
    }
    ++failures;
    if (byRun) {
      EXPECT_NE(runCode, MNN::NO_ERROR);
    }
    EXPECT_FALSE(net->getResizeError(session).empty());
    ASSERT_NE(net->runSession(session), MNN::NO_ERROR);
  }
  EXPECT_GT(failures, 10);
}

// An allocation that fails while a resized session runs ends the run with OUT_OF_MEMORY rather
// than an exception; the next run succeeds.
TEST(FusedConvolutions, AllocationFailureWhileRunningIsAnErrorStatus) {
  ConvSpec a = spec(8, 8, {3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1});
  fillWeights(a, 411);
  NetBuilder n;
  n.input("x", {1, 8, 5, 4, 3});
  n.conv("a", "x", "a_out", a);
  buildInstanceNorm(n, "a_out", "y", 8, 413, true);
  const std::vector<uint8_t> model = n.finish();
  for (bool reference : {false, true}) {
    SCOPED_TRACE(reference ? "reference" : "fast");
    InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_TRUE(net);
    MNN::BackendConfig backend;
    MNN::Session* session = net->createSession(cpuConfig({2, reference}, &backend));
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
    for (long countdown = 0;; ++countdown) {
      gAllocationsLeft.store(countdown);
      const MNN::ErrorCode code = net->runSession(session);
      const long left = gAllocationsLeft.exchange(-1);
      if (left >= 0) {
        EXPECT_EQ(code, MNN::NO_ERROR);
        break;
      }
      SCOPED_TRACE("allocation " + std::to_string(countdown));
      EXPECT_EQ(code, MNN::OUT_OF_MEMORY);
      ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
    }
  }
}

struct LayerNormCase {
  const char* name;
  std::vector<int> shape;
  std::vector<int> axis;
  bool affine;
  int group;
  bool rms;
};

const LayerNormCase kLayerNormCases[] = {
    {"long_rows", {1, 3, 70001}, {-1}, true, 1, false},
    {"two_axes", {2, 3, 4, 5}, {2, 3}, false, 1, false},
    {"rms", {4, 33}, {-1}, true, 1, true},
    {"group", {2, 6, 10}, {-1}, false, 2, false},
};

class LayerNormTest : public ::testing::TestWithParam<LayerNormCase> {};

TEST_P(LayerNormTest, MatchesDoubleReference) {
  const LayerNormCase& c = GetParam();
  const LayerNormRows rows = layerNormRows(c.shape, c.axis.size(), c.group);
  std::vector<float> gamma, beta;
  if (c.affine) {
    gamma = randomValues((size_t)rows.length, 61);
    beta = randomValues((size_t)rows.length, 62);
  }
  NetBuilder b;
  b.input("x", c.shape);
  b.layerNorm("ln", "x", "y", c.axis, 1e-5f, gamma, beta, c.group, c.rms);
  std::vector<float> x = randomValues((size_t)(rows.rows * rows.length), 8);
  for (auto& v : x) v = v * 3.0f + 10.0f;  // an offset that a one-pass variance would lose
  const std::vector<float> expected = layerNormReference(x, rows, 1e-5, gamma, beta, c.rms);
  expectAllPaths(b.finish(), c.shape, x, expected, 1e-4, c.shape);
}

INSTANTIATE_TEST_SUITE_P(Ops, LayerNormTest, ::testing::ValuesIn(kLayerNormCases),
                         [](const ::testing::TestParamInfo<LayerNormCase>& p) { return std::string(p.param.name); });

TEST(ReshapeOps, ZeroCopiesAndMinusOneInfers) {
  const std::vector<int> shape = {2, 3, 4, 5};
  NetBuilder b;
  b.input("x", shape);
  b.reshape("r", {"x"}, "y", {0, -1, 5});
  const std::vector<float> x = randomValues(120, 2);
  expectAllPaths(b.finish(), shape, x, x, 0.0, {2, 12, 5});
}

TEST(ReshapeOps, ShapeFromSecondInput) {
  const std::vector<int> shape = {1, 3, 4, 5};
  NetBuilder b;
  b.input("x", shape);
  b.reshape("flat", {"x"}, "f", {-1});
  b.relu("relu", "f", "g", 0.5f);
  b.shape("s", "x", "s_t");
  b.reshape("back", {"g", "s_t"}, "y", {});
  const std::vector<float> x = randomValues(60, 3);
  std::vector<float> expected(x);
  for (auto& v : expected) v = v > 0 ? v : v * 0.5f;
  expectAllPaths(b.finish(), shape, x, expected, 0.0, shape);
}

TEST(ConcatOps, ChannelsAndLastAxis) {
  const std::vector<int> shape = {1, 3, 4, 5, 6};
  const size_t count = 3 * 4 * 5 * 6;
  const std::vector<float> x = randomValues(count, 17);
  const std::vector<float> s = {2.0f, -1.0f, 0.5f};
  const std::vector<float> bias = {0.25f, 0.0f, -1.0f};
  std::vector<float> scaled(x), relu(x);
  for (size_t i = 0; i < count; ++i) {
    const size_t c = i / (count / 3);
    scaled[i] = x[i] * s[c] + bias[c];
    relu[i] = x[i] > 0 ? x[i] : 0.1f * x[i];
  }
  for (int axis : {1, -1}) {
    SCOPED_TRACE("axis=" + std::to_string(axis));
    NetBuilder b;
    b.input("x", shape);
    b.scale("scale", "x", "sx", s, bias);
    b.relu("relu", "x", "rx", 0.1f);
    b.concat("cat", {"x", "sx", "rx"}, "y", axis);
    std::vector<float> expected;
    std::vector<int> outShape = shape;
    if (axis == 1) {
      expected = x;
      expected.insert(expected.end(), scaled.begin(), scaled.end());
      expected.insert(expected.end(), relu.begin(), relu.end());
      outShape[1] = 9;
    } else {
      for (size_t row = 0; row < count / 6; ++row)
        for (const std::vector<float>* src : std::initializer_list<const std::vector<float>*>{&x, &scaled, &relu}) expected.insert(expected.end(), src->begin() + row * 6, src->begin() + row * 6 + 6);
      outShape[4] = 18;
    }
    expectAllPaths(b.finish(), shape, x, expected, 1e-6, outShape);
  }
}

}  // namespace
