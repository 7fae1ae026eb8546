// Malformed models end in a clear error (at load, or at resize when the fault shows only with
// shapes), never in a crash or an out-of-bounds read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "mnn/core/CPUBackend.hpp"
#include "tests/mnn/mnn_model_builder.hpp"
#include "tests/mnn/mnn_test_util.hpp"

using namespace zorp_test;
using ::testing::HasSubstr;

namespace {

// Gives a ConvSpec with cin x cout x 27 weight values and one bias per output channel, so conv(3,
// 4) holds 324 weights and 4 biases; the load cases below start from this and break one field at a
// time.
ConvSpec conv(int cin, int cout) {
  ConvSpec s;
  s.cin = cin;
  s.cout = cout;
  s.weight = randomValues((size_t)cin * cout * 27, 1);
  s.bias = randomValues((size_t)cout, 2);
  return s;
}

// A model: input x [1, 3, 4, 4, 4] -> the operators that `body` adds -> output "y".
std::vector<uint8_t> model(const std::function<void(NetBuilder&)>& body, std::vector<std::string> outputs = {"y"},
                           int usage = 0, bool subgraph = false) {
  NetBuilder b;
  b.input("x", {1, 3, 4, 4, 4});
  body(b);
  // The load cases use the last two arguments: usage 2 yields the INFERENCE_STATIC refusal and
  // subgraph true yields the sub-graphs refusal.
  return b.finish(outputs, usage, subgraph);
}

// Captures stderr around the load and returns it only when the load fails; a model that loads
// yields "loaded", so a case that should fail misses its substring checks instead of matching
// whatever was printed.
std::string loadError(const std::vector<uint8_t>& bytes) {
  ::testing::internal::CaptureStderr();
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  return net ? std::string("loaded") : err;
}

struct LoadCase {
  const char* name;
  // A factory rather than bytes, so each test instance builds its own model when it runs.
  std::function<std::vector<uint8_t>()> make;
  std::vector<std::string> expected;  // substrings of the message
};

const LoadCase kLoadCases[] = {
    {"unknown_type", [] { return model([](NetBuilder& b) { b.op(12, "mystery", {"x"}, {"y"}); }); },
     {"op #1 'mystery' (type 12 Convolution)", "not supported"}},
    {"unnumbered_type", [] { return model([](NetBuilder& b) { b.op(4242, "odd", {"x"}, {"y"}); }); },
     {"(type 4242 Unknown)"}},
    {"external_weights",
     [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         // The spec still carries its 324 inline weights; the external location alone must make
         // the loader refuse.
         s.external = {0, 432, 16};
         b.conv("c", "x", "y", s);
       });
     },
     {"'c' (type 113 Convolution3D)", "external weights"}},
    {"external_path",
     [] { return model([](NetBuilder& b) { b.conv("c", "x", "y", conv(3, 4), false, "weights.bin"); }); },
     {"external weights"}},
    {"missing_weights",
     [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         s.weight.clear();
         b.conv("c", "x", "y", s);
       });
     },
     {"has no weights"}},
    {"wrong_weight_length",
     [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         s.weight.pop_back();
         // The fifth argument true gives the transposed operator (type 268 in the expected
         // message); one weight is removed, so 323 of the 3 x 4 x 27 = 324 remain.
         b.conv("c", "x", "y", s, true);
       });
     },
     {"(type 268 ConvTranspose3D)", "weight has 323 values, expected 324"}},
    {"channel_counts_overflowing_the_weight_count",
     [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         // 2147483647 is the largest 32-bit int, so the expected count 2147483647 x 2147483647 x
         // 27 overflows 32 bits; the message must say "expected more" rather than report a wrapped
         // count.
         s.inputCount = 2147483647;
         s.outputCount = 2147483647;
         b.conv("c", "x", "y", s);
       });
     },
     {"weight has 324 values, expected more (2147483647 x 2147483647 x 27)"}},
    {"wrong_bias_length",
     [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         // Four output channels but five bias values.
         s.bias.push_back(1.0f);
         b.conv("c", "x", "y", s);
       });
     },
     {"bias has 5 values, expected 4"}},
    {"group", [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         s.group = 3;
         b.conv("c", "x", "y", s);
       });
     },
     {"group 3"}},
    {"kernel_list", [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         s.kernel = {3, 3};
         b.conv("c", "x", "y", s);
       });
     },
     {"kernels"}},
    {"negative_pad", [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         s.pads = {1, -1, 1};
         b.conv("c", "x", "y", s);
       });
     },
     {"pad value -1"}},
    {"zero_stride", [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         s.stride = {1, 0, 1};
         b.conv("c", "x", "y", s);
       });
     },
     {"strides value 0"}},
    {"output_padding", [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 4);
         s.stride = {2, 2, 2};
         s.outPads = {2, 0, 0};
         b.conv("c", "x", "y", s, true);
       });
     },
     {"output padding 2"}},
    {"scale_lengths", [] { return model([](NetBuilder& b) { b.scale("s", "x", "y", {1, 2, 3}, {1, 2}); }); },
     {"3 scale values but 2 bias values"}},
    {"layernorm_gamma", [] { return model([](NetBuilder& b) { b.layerNorm("l", "x", "y", {-1}, 1e-5f, {1, 2}, {1}); }); },
     {"gamma has 2 values but beta 1"}},
    {"reshape_two_free", [] { return model([](NetBuilder& b) { b.reshape("r", {"x"}, "y", {-1, -1}); }); },
     {"more than one -1"}},
    {"static_model", [] { return model([](NetBuilder& b) { b.relu("r", "x", "y", 0.0f); }, {"y"}, 2); },
     {"INFERENCE_STATIC"}},
    {"subgraphs", [] { return model([](NetBuilder& b) { b.relu("r", "x", "y", 0.0f); }, {"y"}, 0, true); },
     {"sub-graphs"}},
    {"unknown_output", [] { return model([](NetBuilder& b) { b.relu("r", "x", "y", 0.0f); }, {"z"}); },
     {"'z' names no produced tensor"}},
    {"index_out_of_range", [] { return model([](NetBuilder& b) { b.opRaw(69, "r", {0}, {57}); }, {}); },
     {"output tensor index 57 is out of range"}},
    {"read_before_write", [] {
       return model([](NetBuilder& b) {
         // r1 reads 'later' before r2 writes it, so operator order alone makes the graph invalid.
         b.relu("r1", "later", "y", 0.0f);
         b.relu("r2", "x", "later", 0.0f);
       });
     },
     {"reads tensor 'later' before any operator produces it"}},
    {"written_twice", [] {
       return model([](NetBuilder& b) {
         b.relu("r1", "x", "y", 0.0f);
         b.relu("r2", "x", "y", 0.0f);
       });
     },
     {"writes tensor 'y', which op #1 produces already"}},
    {"integer_input", [] {
       NetBuilder b;
       // The third argument sets the input's data type, which the loader must name in its refusal.
       b.input("x", {1, 3, 4, 4, 4}, 3);
       b.relu("r", "x", "y", 0.0f);
       return b.finish({"y"});
     },
     {"data type 3"}},
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, RejectedWithMessage) {
  // Every case must carry the common prefix and each of its own substrings.
  const std::string err = loadError(GetParam().make());
  EXPECT_THAT(err, HasSubstr("MNN: cannot load model"));
  for (const std::string& part : GetParam().expected) EXPECT_THAT(err, HasSubstr(part));
}

INSTANTIATE_TEST_SUITE_P(Malformed, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

struct ResizeCase {
  const char* name;
  // Models that load cleanly; each fault shows only once shapes are known at resize.
  std::function<std::vector<uint8_t>()> make;
  std::string expected;
};

const ResizeCase kResizeCases[] = {
    {"channel_mismatch", [] { return model([](NetBuilder& b) { b.conv("c", "x", "y", conv(4, 2)); }); },
     "'c' (type 113 Convolution3D): input has 3 channels, the operator expects 4"},
    {"undeclared_channels", [] {
       return model([](NetBuilder& b) {
         // conv(2, 4) holds 2 x 4 x 27 = 216 weights; with the channel counts cleared, the input's
         // 3 channels must be used, and 216 / (3 x 27) is not whole.
         ConvSpec s = conv(2, 4);
         s.inputCount = 0;
         s.outputCount = 0;
         s.bias.clear();
         b.conv("c", "x", "y", s);
       });
     },
     "216 weights do not divide into 3 input channels x 27 kernel taps"},
    // Channel counts known only from the input's shape, large enough that the weight count's
    // product wraps around: to zero (a division by it), and to the length of a short array.
    {"undeclared_channels_wrapping_to_zero", [] {
       NetBuilder b;
       // 1 << 28 = 268435456 channels times 4096^3 = 2^36 kernel taps is 2^64, which wraps to 0 in
       // 64 bits; pads of 2048 and 2047 give a padded extent of 1 + 4095 = 4096 per axis, equal to
       // the kernel, so the extent check passes.
       b.input("x", {1, 1 << 28, 1, 1, 1});
       ConvSpec s;
       s.inputCount = 0;
       s.outputCount = 0;
       s.kernel = {4096, 4096, 4096};
       s.pads = {2048, 2048, 2048, 2047, 2047, 2047};
       s.weight = {1.0f};
       b.conv("c", "x", "y", s);
       return b.finish({"y"});
     },
     "weight has 1 values, fewer than the 268435456 input channels x 68719476736 kernel taps"},
    {"undeclared_channels_wrapping_to_the_weight_count", [] {
       NetBuilder b;
       b.input("x", {1, 1997179, 1, 1, 1});
       ConvSpec s;
       s.inputCount = 0;
       s.outputCount = 51278;
       // Again each pad pair plus the extent 1 equals the kernel on its axis: 1121 + 1121 + 1 =
       // 2243, 1631 + 1630 + 1 = 3262, 1612 + 1612 + 1 = 3225.
       s.kernel = {2243, 3262, 3225};
       s.pads = {1121, 1631, 1612, 1121, 1630, 1612};
       s.weight = {1.0f, 2.0f, 3.0f, 4.0f};
       b.conv("c", "x", "y", s);
       return b.finish({"y"});
     },
     "weight has 4 values, fewer than the 1997179 input channels"},
    {"kernel_too_large", [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 1);
         // With no padding, a depth kernel of 7 is larger than the input depth of 4; the 21
         // weights are 3 x 1 x 7, so only the extent is wrong.
         s.kernel = {7, 1, 1};
         s.weight = randomValues(21, 3);
         s.pads = {0, 0, 0};
         b.conv("c", "x", "y", s);
       });
     },
     "exceeds the padded input extent"},
    {"output_beyond_memory", [] {
       return model([](NetBuilder& b) {
         ConvSpec s = conv(3, 2);
         s.kernel = {1, 1, 1};
         // A transposed 1 x 1 x 1 kernel with stride 4096 spreads the 4-wide input over thousands
         // of positions per axis; the 6 weights are 3 x 2 x 1.
         s.stride = {4096, 4096, 4096};
         s.pads = {0, 0, 0, 0, 0, 0};
         s.outPads = {0, 0, 0};
         s.weight = randomValues(6, 3);
         b.conv("c", "x", "y", s, true);
       });
     },
     "a tensor of the graph needs more memory than the session may use"},
    {"scale_channels", [] { return model([](NetBuilder& b) { b.scale("s", "x", "y", {1, 2}, {1, 2}); }); },
     "input has 3 channels, the operator 2"},
    {"concat_extents", [] {
       return model([](NetBuilder& b) {
         b.reshape("r", {"x"}, "flat", {1, 3, 64});
         // x has rank 5 and flat has rank 3, so the concat inputs differ in rank.
         b.concat("cat", {"x", "flat"}, "y", 1);
       });
     },
     "input 1 has another rank"},
    {"reshape_count", [] { return model([](NetBuilder& b) { b.reshape("r", {"x"}, "y", {5, -1}); }); },
     "cannot infer the -1 extent"},
};

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeTest, StatusAndReason) {
  const std::vector<uint8_t> bytes = GetParam().make();
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
  ASSERT_TRUE(net);
  MNN::ScheduleConfig config;
  ::testing::internal::CaptureStderr();
  // Creating the session still succeeds; the failure is recorded as a resize status and an error
  // text, and running the session must then fail too.
  MNN::Session* session = net->createSession(config);
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(session, nullptr);
  int status = 0;
  ASSERT_TRUE(net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status));
  EXPECT_NE(status, 0);
  EXPECT_THAT(net->getResizeError(session), HasSubstr(GetParam().expected));
  EXPECT_NE(net->runSession(session), MNN::NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Malformed, ResizeTest, ::testing::ValuesIn(kResizeCases),
                         [](const ::testing::TestParamInfo<ResizeCase>& p) { return std::string(p.param.name); });

// Loads, and when the model loads, resizes to a small patch and runs it.
void loadAndRun(const std::vector<uint8_t>& bytes) {
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
  if (!net) return;
  MNN::ScheduleConfig config;
  config.numThread = 2;
  // Deferring the resize lets the input take a small patch shape before the first resize, rather
  // than planning at the shape stored in the file.
  net->setSessionMode(MNN::Interpreter::Session_Resize_Defer);
  MNN::Session* session = net->createSession(config);
  ASSERT_NE(session, nullptr);
  MNN::Tensor* in = net->getSessionInput(session, nullptr);
  // A damaged model may have no input tensor to resize.
  if (in != nullptr) net->resizeTensor(in, {1, 1, 8, 8, 4});
  net->resizeSession(session);
  net->runSession(session);
}

class DamagedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mBytes = readBytes(fixture("tiny_unet/tiny_unet_fp32.mnn"));
    // The size check also keeps the truncation offsets below from going under zero.
    ASSERT_GT(mBytes.size(), 1000u);
    // A cap of 256 MiB, so shapes from damaged bytes end in a refused allocation rather than
    // exhausting the machine; TearDown sets it back to 0.
    MNN::CPUBackend::setMemoryLimit(size_t(256) << 20);
  }
  void TearDown() override { MNN::CPUBackend::setMemoryLimit(0); }
  std::vector<uint8_t> mBytes;
};

TEST_F(DamagedFixture, TruncationIsRejected) {
  // The file ends in a string's terminator and alignment padding; a cut inside the padding
  // loses nothing, every other cut loses content.
  size_t end = mBytes.size();
  while (end > 0 && mBytes[end - 1] == 0) --end;
  // content keeps the last nonzero byte plus one terminator byte: a file of 10000 bytes ending in
  // 3 zero bytes gives end 9997 and content 9998.
  const size_t content = end + 1;
  std::vector<size_t> lengths;
  for (size_t n = 0; n < 80; ++n) lengths.push_back(n);
  // Every length below 80, every 4099th length after that, and each of the last 40 lengths before
  // content.
  for (size_t n = 80; n < content; n += 4099) lengths.push_back(n);
  for (size_t n = content - 40; n < content; ++n) lengths.push_back(n);
  for (size_t n : lengths) {
    std::vector<uint8_t> cut(mBytes.begin(), mBytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THAT(loadError(cut), HasSubstr("MNN: cannot load model")) << "length " << n;
  }
}

TEST_F(DamagedFixture, ByteFlipsNeverCrash) {
  // Flips in the tables at the front (vtables, offsets, parameters) and anywhere in the file.
  uint32_t state = 12345;
  auto next = [&state] {
    // A fixed seed makes the damage the same on every run; the shift drops the low 8 bits of the
    // state.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> damaged = mBytes;
    // Even rounds damage only the first 8192 bytes, odd rounds any byte.
    const size_t window = i % 2 == 0 ? std::min<size_t>(damaged.size(), 8192) : damaged.size();
    const size_t at = next() % window;
    damaged[at] ^= static_cast<uint8_t>(1u << (next() % 8));
    // Every third round also overwrites a byte 4 to 67 positions after the flipped one, wrapping
    // around at the end of the file.
    if (i % 3 == 0) damaged[(at + 4 + next() % 64) % damaged.size()] = static_cast<uint8_t>(next());
    loadAndRun(damaged);
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
