// The 3-D convolution and transposed convolution programs run directly on the portable CPU
// OpenCL device, each kernel against a double-precision reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mnn_ext/Conv3DBufCommon.hpp"
#include "mnn/opencl/OpenCLPrograms.hpp"
#include "mnn/opencl/OpenCLRuntime.hpp"
#include "tests/mnn_ext/cl_kernel_harness.hpp"

#include <unistd.h>
#include "tests/mnn_ext/conv3d_reference.hpp"

namespace {

using zorp_test::ClKernelHarness;
using zorp_test::Conv3DCase;

// The output buffer is filled with this value before each launch. An element that still holds it
// was never written, and any other value in the guard band is an overrun.
constexpr float kSentinel = 7777.0f;
// Extra elements allocated past the expected output, so that writes beyond the end land in memory
// the checks inspect.
constexpr size_t kGuard = 67;

// A function-local static creates the PoCL context once, on first use, and shares it and its
// built-program cache across every test in the binary.
ClKernelHarness& harness() {
  static ClKernelHarness h;
  return h;
}

// Returns null when the runtime's program map has no program of that name.
const char* programText(const char* name) {
  const auto& programs = MNN::OpenCL::OpenCLProgramMap();
  auto found = programs.find(name);
  return found == programs.end() ? nullptr : found->second.c_str();
}

// A fixed seed makes every run draw the same values, uniform in [-1, 1).
std::vector<float> randomValues(size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = dist(gen);
  return v;
}

// Bytes beyond the last whole float are dropped.
std::vector<float> asFloats(const std::vector<uint8_t>& bytes) {
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// Plain tensors feed the double-precision reference, packed copies feed the kernels, and expected
// holds the reference output channel-first.
struct CaseData {
  std::vector<float> input, weight, bias;
  std::vector<float> packedWeight, packedBias;
  std::vector<double> expected;
};

// Seeds seed, seed+1 and seed+2 give the input, weight and bias their own streams. The weights are
// packed in the case's own source order, using c.transposed.
CaseData makeData(const Conv3DCase& c, unsigned seed) {
  CaseData d;
  d.input = randomValues(static_cast<size_t>(c.cin) * c.inVoxels(), seed);
  d.weight = randomValues(c.weightCount(), seed + 1);
  d.bias = randomValues(static_cast<size_t>(c.cout), seed + 2);
  std::vector<uint8_t> bytes;
  const MNN::Conv3DPackShape shape{c.cout, c.cin, c.k[0], c.k[1], c.k[2]};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(MNN::packConv3DWeights(d.weight.data(), shape, c.transposed, false, &bytes));
  d.packedWeight = asFloats(bytes);
  // Reusing bytes relies on packConv3DBias replacing its contents.
  EXPECT_TRUE(MNN::packConv3DBias(d.bias.data(), c.cout, false, &bytes));
  d.packedBias = asFloats(bytes);
  d.expected = zorp_test::referenceConv3D(c, d.input, d.weight, d.bias);
  return d;
}

// Runs `kernelName` and returns the whole output buffer (guard band included).
std::vector<float> runKernel(const char* program, const std::string& kernelName, const std::string& options,
                             const Conv3DCase& c, const CaseData& d, bool plainInput, size_t outCount,
                             const size_t global[3], const size_t local[3], bool plainOutput) {
  ClKernelHarness& h = harness();
  std::string log;
  // The build goes through the harness's cache, and on failure the build log goes into the test
  // message.
  cl_kernel k = h.kernel(programText(program), kernelName, options, &log);
  EXPECT_NE(k, nullptr) << log;
  if (k == nullptr) return {};
  const std::array<int, 3> o = c.out();
  // The kernels taking plain input get channel-first data as is. The others get the input packed
  // into groups of four channels.
  const std::vector<float> in = plainInput ? d.input : zorp_test::packChannels(d.input, c.cin, c.inVoxels());
  cl_mem input = h.upload(in);
  cl_mem weight = h.upload(d.packedWeight);
  cl_mem bias = h.upload(d.packedBias);
  // The output is prefilled with the sentinel over outCount plus the guard band.
  cl_mem output = h.upload(std::vector<float>(outCount + kGuard, kSentinel));
  // The argument order must match the kernel signature: three global sizes, four buffers, the
  // input channel count (channels for plain input, blocks of 4 otherwise), the input extents,
  // optionally Cout, then output extents, kernel, stride and padding. The sizes passed here are
  // the unrounded ones, while run() launches the range rounded up to the local size.
  std::vector<ClKernelHarness::Arg> args = {static_cast<int>(global[0]), static_cast<int>(global[1]),
                                            static_cast<int>(global[2]), input, weight, bias, output,
                                            plainInput ? c.cin : (c.cin + 3) / 4, c.in[0], c.in[1], c.in[2]};
  if (plainOutput) args.emplace_back(c.cout);
  for (int v : {o[0], o[1], o[2], c.k[0], c.k[1], c.k[2], c.s[0], c.s[1], c.s[2], c.p[0], c.p[1], c.p[2]}) {
    args.emplace_back(v);
  }
  // run() ORs every return code, so only all-zero (CL_SUCCESS) codes pass.
  EXPECT_EQ(h.run(k, args, global, local), CL_SUCCESS);
  std::vector<float> result = h.download(output, outCount + kGuard);
  // The result is already copied to the host, so all four device buffers can be released.
  for (cl_mem m : {input, weight, bias, output}) clReleaseMemObject(m);
  return result;
}

// Packed output: every channel near the reference, pad lanes exactly 0, guard band untouched.
void checkPacked(const Conv3DCase& c, const CaseData& d, const std::vector<float>& out, const std::string& what) {
  // Packed output is [block][voxel][4 lanes], which is indexed (b*vox+v)*4+lane. The reference is
  // channel-first, indexed ch*vox+v.
  const size_t vox = c.outVoxels();
  const size_t blocks = (c.cout + 3) / 4;
  ASSERT_EQ(out.size(), blocks * vox * 4 + kGuard) << what;
  int bad = 0;
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t v = 0; v < vox; ++v) {
      for (int lane = 0; lane < 4; ++lane) {
        const size_t ch = b * 4 + lane;
        const float got = out[(b * vox + v) * 4 + lane];
        if (ch >= static_cast<size_t>(c.cout)) {
          // The counter caps the reported failures at five so a bad kernel does not flood the log.
          if (got != 0.0f && bad++ < 5) ADD_FAILURE() << what << ": pad lane " << ch << " voxel " << v << " = " << got;
          continue;
        }
        const double want = d.expected[ch * vox + v];
        // The comparison is written as a negated <= so that a NaN result fails. The tolerance is
        // 1e-4 relative, plus 1e-4 absolute near zero.
        if (!(std::fabs(got - want) <= 1e-4 * (1.0 + std::fabs(want))) && bad++ < 5) {
          ADD_FAILURE() << what << ": channel " << ch << " voxel " << v << " got " << got << " want " << want;
        }
      }
    }
  }
  // Every guard element must still hold the sentinel.
  for (size_t g = blocks * vox * 4; g < out.size(); ++g) {
    if (out[g] != kSentinel && bad++ < 5) ADD_FAILURE() << what << ": guard element " << g << " overwritten";
  }
}

struct ConvCase {
  const char* name;
  Conv3DCase c;
};

// The cases mix 1x1 and 3x3x3 kernels, strides of 1 and 2 per axis, uneven padding, and channel
// counts that are not multiples of 4. They also include outputs with a single row and column.
std::vector<ConvCase> convCases() {
  return {
      {"k1 s1 p0", zorp_test::convCase(3, 5, {5, 4, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0})},
      {"k3 s1 p1", zorp_test::convCase(5, 6, {5, 3, 7}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1})},
      {"k3 s2 p1", zorp_test::convCase(8, 8, {7, 6, 5}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1})},
      {"k3 s(2,2,1) p1", zorp_test::convCase(1, 5, {6, 5, 7}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1})},
      {"k(2,3,1) s(1,2,3) p(0,2,1)", zorp_test::convCase(3, 6, {4, 7, 8}, {2, 3, 1}, {1, 2, 3}, {0, 2, 1})},
      {"odd extents, wide input", zorp_test::convCase(8, 5, {3, 5, 9}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1})},
      {"one column, one row", zorp_test::convCase(5, 8, {3, 1, 1}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1})},
  };
}

TEST(Conv3DKernels, EveryKernelMatchesTheReference) {
  ASSERT_TRUE(harness().ok()) << "no PoCL device";
  // One local size serves all non-opt kernels, and the harness rounds each global size up to it.
  const size_t local[3] = {4, 2, 2};
  unsigned seed = 11;
  for (const ConvCase& cc : convCases()) {
    const Conv3DCase& c = cc.c;
    // The seed is stepped before use, so the first case gets 18.
    const CaseData d = makeData(c, seed += 7);
    const std::array<int, 3> o = c.out();
    const size_t blocks = (c.cout + 3) / 4;
    const size_t outCount = blocks * c.outVoxels() * 4;
    const std::string name = cc.name;
    {
      // x is the output width, y is depth times height, and z is the number of output channel
      // blocks.
      const size_t global[3] = {size_t(o[2]), size_t(o[0]) * o[1], blocks};
      checkPacked(c, d, runKernel("conv_3d_buf", "conv_3d_buf_nc4dhw4", "", c, d, false, outCount, global, local, false),
                  name + " direct");
      checkPacked(c, d, runKernel("conv_3d_buf", "conv_3d_buf_nchw_in", "", c, d, true, outCount, global, local, false),
                  name + " unpacked input");
    }
    {
      // Each work item of the tiled kernel covers 2 widths and 2 heights. For example, output
      // {4,3,7} launches {4, 4*2, blocks}.
      const size_t global[3] = {size_t(o[2] + 1) / 2, size_t(o[0]) * ((o[1] + 1) / 2), blocks};
      checkPacked(c, d,
                  runKernel("conv_3d_buf", "conv_3d_buf_nc4dhw4_t22", "", c, d, false, outCount, global, local, false),
                  name + " tiled");
    }
    // Every opt variant is built with its own TW and TH macros. Width and height are divided by
    // those tile sizes, rounded up, and height blocks are multiplied by depth.
    for (int v = 0; v < MNN::kOptVariantCount; ++v) {
      const MNN::OptVariantSpec& spec = MNN::kOptVariants[v];
      const std::string options =
          "-DTW=" + std::to_string(spec.tw) + " -DTH=" + std::to_string(spec.th) + " -DTOC=1";
      const size_t global[3] = {size_t(o[2] + spec.tw - 1) / spec.tw,
                                size_t((o[1] + spec.th - 1) / spec.th) * o[0], blocks};
      // The opt kernel uses the variant's own local size rather than the shared {4,2,2}.
      const size_t optLocal[3] = {spec.local[0], spec.local[1], spec.local[2]};
      checkPacked(c, d,
                  runKernel("conv_3d_buf", "conv_3d_buf_opt", options, c, d, false, outCount, global, optLocal, false),
                  name + " opt " + std::to_string(spec.tw) + "x" + std::to_string(spec.th));
    }
  }
}

// A single input channel in the unpacked kernel reads only channel 0: its neighbours in the
// buffer are poison that must not reach the sums.
TEST(Conv3DKernels, UnpackedInputReadsOnlyItsChannels) {
  // The input is padded to whole blocks of four channels (4 for cin 1, 8 for cin 5) with NaN. If
  // any padded channel were read, its NaN would spread into the sums and fail the comparison.
  ASSERT_TRUE(harness().ok()) << "no PoCL device";
  for (int cin : {1, 5}) {
    Conv3DCase c;
    c.cin = cin;
    c.cout = 6;
    c.in = {4, 5, 3};
    c.k = {3, 3, 3};
    c.p = {1, 1, 1};
    CaseData d = makeData(c, 100 + cin);
    d.input.resize(static_cast<size_t>(((cin + 3) / 4) * 4) * c.inVoxels(), std::nanf(""));
    const std::array<int, 3> o = c.out();
    // Cout 6 needs two output channel blocks.
    const size_t global[3] = {size_t(o[2]), size_t(o[0]) * o[1], 2};
    const size_t local[3] = {4, 2, 2};
    checkPacked(c, d,
                runKernel("conv_3d_buf", "conv_3d_buf_nchw_in", "", c, d, true, 2 * c.outVoxels() * 4, global, local,
                          false),
                "unpacked in_c " + std::to_string(cin));
  }
}

struct DeconvCase {
  const char* name;
  Conv3DCase c;
};

std::vector<DeconvCase> deconvCases() {
  return {
      {"k3 s2 p1 outpad 1", zorp_test::deconvCase(8, 6, {4, 3, 5}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1})},
      {"k2 s2 p0 outpad 1", zorp_test::deconvCase(5, 6, {3, 2, 3}, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1})},
      {"k3 s1 p1", zorp_test::deconvCase(3, 6, {3, 4, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0})},
      {"k(2,3,3) s(1,2,3) p(0,1,2) outpad(0,1,2)", zorp_test::deconvCase(6, 6, {3, 3, 4}, {2, 3, 3}, {1, 2, 3}, {0, 1, 2}, {0, 1, 2})},
      {"k3 s(2,2,1) p1 outpad(1,1,0)", zorp_test::deconvCase(4, 6, {3, 4, 5}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1}, {1, 1, 0})},
  };
}

// The packed kernel is checked with checkPacked. The plain kernel takes Cout as an extra argument
// and writes channel-first output.
TEST(Deconv3DKernels, PackedAndPlainMatchTheReference) {
  ASSERT_TRUE(harness().ok()) << "no PoCL device";
  const size_t local[3] = {4, 2, 2};
  unsigned seed = 300;
  for (const DeconvCase& dc : deconvCases()) {
    const Conv3DCase& c = dc.c;
    const CaseData d = makeData(c, seed += 7);
    const std::array<int, 3> o = c.out();
    const size_t blocks = (c.cout + 3) / 4;
    const size_t vox = c.outVoxels();
    // The transposed kernels use the same launch shape as the direct convolution.
    const size_t global[3] = {size_t(o[2]), size_t(o[0]) * o[1], blocks};
    const std::string name = dc.name;
    checkPacked(c, d,
                runKernel("deconv_3d_buf", "deconv_3d_buf_nc4dhw4", "", c, d, false, blocks * vox * 4, global, local,
                          false),
                name + " packed");

    // Plain: exactly Cout channels written, everything after them untouched.
    const std::vector<float> plain = runKernel("deconv_3d_buf", "deconv_3d_buf_nchw", "", c, d, true, blocks * vox * 4,
                                               global, local, true);
    ASSERT_EQ(plain.size(), blocks * vox * 4 + kGuard);
    int bad = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
      // The first Cout*vox elements are compared with the reference. The rest of the buffer, room
      // for the pad channels plus the guard band, must still hold the sentinel.
      if (i < c.cout * vox) {
        const double want = d.expected[i];
        if (!(std::fabs(plain[i] - want) <= 1e-4 * (1.0 + std::fabs(want))) && bad++ < 5) {
          ADD_FAILURE() << name << " plain: element " << i << " got " << plain[i] << " want " << want;
        }
      } else if (plain[i] != kSentinel && bad++ < 5) {
        ADD_FAILURE() << name << " plain: element " << i << " past the last channel written";
      }
    }

    // With kernel 2 and stride 2, input plane i reaches only output planes 2i and 2i+1. The extra
    // plane from the output padding therefore gets no weighted sum, and an exact comparison
    // against the bias is valid.
    if (c.k[0] == 2 && c.s[0] == 2 && c.outPad[0] == 1) {
      // The last plane is reached by no input voxel: it holds the bias alone, exactly.
      for (int co = 0; co < c.cout; ++co) {
        // The loop starts at the first voxel of the last depth plane, (Dout-1)*Hout*Wout.
        for (size_t v = (o[0] - 1) * size_t(o[1]) * o[2]; v < vox; ++v) {
          ASSERT_EQ(plain[co * vox + v], d.bias[co]) << "channel " << co << " voxel " << v;
        }
      }
    }
  }
}

// With stride 1 the transposed convolution is a correlation with the kernel flipped along all
// three axes and input and output channels swapped: checks the reference itself.
TEST(Deconv3DKernels, StrideOneEqualsTheFlippedCorrelation) {
  // Only the reference is involved here, so the test needs no OpenCL device.
  Conv3DCase t;
  t.transposed = true;
  t.cin = 3;
  t.cout = 5;
  t.in = {3, 4, 5};
  t.k = {3, 3, 3};
  t.p = {1, 1, 1};
  const std::vector<float> input = randomValues(t.cin * t.inVoxels(), 1);
  const std::vector<float> weight = randomValues(t.weightCount(), 2);
  const std::vector<float> bias = randomValues(t.cout, 3);
  Conv3DCase c = t;
  c.transposed = false;
  std::vector<float> flipped(weight.size());
  for (int ci = 0; ci < t.cin; ++ci) {
    for (int co = 0; co < t.cout; ++co) {
      for (int tap = 0; tap < 27; ++tap) {
        // For a 3x3x3 kernel the flat tap d*9+h*3+w maps to (2-d)*9+(2-h)*3+(2-w), which is 26
        // minus the tap. One subtraction therefore flips all three axes, while the [ci][co] source
        // index becomes [co][ci].
        flipped[(co * t.cin + ci) * 27 + (26 - tap)] = weight[(ci * t.cout + co) * 27 + tap];
      }
    }
  }
  const std::vector<double> a = zorp_test::referenceConv3D(t, input, weight, bias);
  const std::vector<double> b = zorp_test::referenceConv3D(c, input, flipped, bias);
  ASSERT_EQ(a.size(), b.size());
  // Both sides are computed in double from the same values, so only rounding from the changed
  // summation order is allowed.
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-12) << i;
}

// The portable device has no half precision: the half builds (normal and low precision) are
// checked by compiling the programs with clang's OpenCL front end and the runtime's options.
TEST(Conv3DKernels, HalfPrecisionBuildsCompile) {
#ifndef ZORP_CLANG
  // The clang path is a configure-time macro; without it the test is skipped rather than failed.
  GTEST_SKIP() << "clang not found at configure time";
#else
  // mkstemp overwrites the Xs in place, so each program copies the template afresh.
  const char* path = "/tmp/zorp_conv3d_half_XXXXXX";
  for (const char* program : {"conv_3d_buf", "deconv_3d_buf"}) {
    std::string file = path;
    // &file[0] gives mkstemp the writable buffer it needs.
    const int fd = mkstemp(&file[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is flushed and closed at the end of the statement, before clang reads
    // the file.
    std::ofstream(file) << programText(program);
    // Level 1, the float options, is already compiled and run on the device by the other tests.
    for (int precision : {0, 2}) {
      // The tile macros let the opt kernel's code compile too. The transposed program gets the
      // same options.
      for (const char* extra : {"", "-DTW=4 -DTH=2 -DTOC=1"}) {
        std::string command = std::string(ZORP_CLANG) +
                              " -x cl -cl-std=CL1.2 -Xclang -finclude-default-header -Xclang -cl-ext=+cl_khr_fp16 "
                              "-fsyntax-only -Werror " +
                              extra;
        for (const std::string& option : MNN::OpenCL::precisionOptions(precision)) command += " " + option;
        command += " " + file + " 2>&1";
        // popen runs the command through the shell, and the 2>&1 redirection folds clang's
        // diagnostics into the captured output.
        std::FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char chunk[256];
        while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
        // pclose returns the command's exit status. With -fsyntax-only and -Werror, any warning
        // also makes it nonzero.
        EXPECT_EQ(pclose(pipe), 0) << program << " precision " << precision << " " << extra << "\n" << output;
      }
    }
    // The temporary source is removed once both precisions and both option sets have been
    // compiled.
    std::remove(file.c_str());
  }
#endif
}

}  // namespace
