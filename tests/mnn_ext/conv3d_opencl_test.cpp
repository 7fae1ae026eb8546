// The native 3-D convolution and transposed convolution executions in sessions on the portable
// OpenCL CPU device (PoCL, float, tuning off). Built twice: with the 3-D convolution geometry
// decomposition off (ZORP_TEST_GEOMETRY=0: the native executions run) and on (=1: the
// decomposed chain, for comparison). A launch counter around clEnqueueNDRangeKernel counts the
// kernel launches of every operator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <MNN/GeometrySwitch.hpp>
#include <MNN/Interpreter.hpp>

#include "mnn/core/TensorUtils.hpp"
#include "mnn/opencl/OpenCLExecution.hpp"
#include "mnn/opencl/OpenCLPrograms.hpp"
#include "mnn_ext/Conv3DBufCommon.hpp"
#include "mnn_ext/Conv3DBufExecution.hpp"
#include "mnn_ext/Deconv3DBufExecution.hpp"
#include "mnn_ext/OpenCLAdditions.hpp"
#include "tests/mnn/mnn_model_builder.hpp"
#include "tests/mnn/mnn_test_util.hpp"
#include "tests/mnn/opencl_launch_counter.hpp"
#include "tests/mnn/opencl_test_util.hpp"
#include "tests/mnn_ext/conv3d_reference.hpp"

using namespace zorp_test;

namespace {

class OpenCLAdditionsEnvironment : public ::testing::Environment {
 public:
  // gtest runs this once, before any test in the binary, so every test sees the same geometry
  // setting and the registered additions.
  void SetUp() override {
    ASSERT_TRUE(zorp_test::setTestGeometry());
    MNN::installOpenCLAdditions();
  }
};
// gtest takes ownership of the environment, and registering it during static initialisation puts
// it in place before RUN_ALL_TESTS.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OpenCLAdditionsEnvironment);

// One operator as the op profile sees it, with the kernel launches it made.
struct OpRow {
  std::string type;
  std::string name;
  long launches;
};

// Runs a model on the OpenCL CPU device; the first output channel-first, and one row per
// executed operator. Empty on failure, with the reason in *error.
std::vector<float> runOpenCL(MNN::Interpreter* net, const std::vector<int>& shape, const std::vector<float>& input,
                             std::vector<OpRow>* rows, std::string* error) {
  // The before callback records the launch counter and the after callback stores the difference,
  // so each row counts the launches between its own two callbacks. Returning true lets execution
  // continue.
  MNN::BackendConfig backend;
  MNN::MNNDeviceContext selection;
  long start = 0;
  rows->clear();
  RunCallbacks callbacks;
  callbacks.before = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
    start = openclLaunches();
    return true;
  };
  callbacks.after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
    rows->push_back({info->type(), info->name(), openclLaunches() - start});
    return true;
  };
  return runModelWith(net, openclConfig(&backend, &selection), shape, input, error, nullptr, &callbacks);
}

// Counts the profile rows whose operator type matches.
int countRows(const std::vector<OpRow>& rows, const std::string& type) {
  int n = 0;
  for (const OpRow& r : rows) n += r.type == type ? 1 : 0;
  return n;
}

#if !ZORP_TEST_GEOMETRY

InterpreterPtr fromBuffer(const std::vector<uint8_t>& model) {
  return InterpreterPtr(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
}

// Launches of the operator named `name`, or -1 when it did not run as one operator.
long launchesOf(const std::vector<OpRow>& rows, const std::string& name) {
  // Returns the first row with the name. A missing row means the operator did not run under that
  // name, for example because it was split into others.
  for (const OpRow& r : rows) {
    if (r.name == name) return r.launches;
  }
  return -1;
}

// Output padding is copied only for transposed cases. Dilation, activation and pad mode stay at
// the ConvSpec defaults.
ConvSpec specOf(const Conv3DCase& c, const std::vector<float>& weight, const std::vector<float>& bias) {
  ConvSpec s;
  s.cin = c.cin;
  s.cout = c.cout;
  s.kernel = {c.k[0], c.k[1], c.k[2]};
  s.stride = {c.s[0], c.s[1], c.s[2]};
  s.pads = {c.p[0], c.p[1], c.p[2]};
  if (c.transposed) s.outPads = {c.outPad[0], c.outPad[1], c.outPad[2]};
  s.weight = weight;
  s.bias = bias;
  return s;
}

enum class Feed {
  kConversion,  // the operator reads a conversion of the plain input into packed storage
  kPacked,      // ... a packed tensor of its own (an identity scale after the conversion)
  kPlain,       // ... the plain input, and writes a plain output
};

// in -> [to packed [-> identity scale]] -> the operator "op" -> [to plain] -> out.
std::vector<uint8_t> singleOpModel(const Conv3DCase& c, const ConvSpec& spec, Feed feed) {
  // The identity scale adds a computing operator between the conversion and "op", so that "op"
  // reads a packed tensor of its own rather than the conversion's output.
  NetBuilder b;
  b.input("in", {1, c.cin, c.in[0], c.in[1], c.in[2]});
  if (feed != Feed::kPlain) {
    b.convert("to_packed", "in", "in_packed", 0, 2);
    std::string source = "in_packed";
    if (feed == Feed::kPacked) {
      b.scale("identity", "in_packed", "in_scaled", std::vector<float>(c.cin, 1.0f), std::vector<float>(c.cin, 0.0f));
      source = "in_scaled";
    }
    b.conv("op", source, "out_packed", spec, c.transposed);
    b.convert("to_plain", "out_packed", "out", 2, 0);
  } else {
    b.conv("op", "in", "out", spec, c.transposed);
  }
  return b.finish({"out"});
}

// The tolerance matches the kernel tests, and the negated form makes a NaN fail.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= 1e-4 * (1.0 + std::fabs(want[i]))) && bad++ < 5) {
      ADD_FAILURE() << what << ": element " << i << " got " << got[i] << " want " << want[i];
    }
  }
}

// Every case runs through both feeds, must match the reference, and must make exactly one kernel
// launch. The last two cases keep their extents with k3 s1 p1: 16*24*24 = 9216 voxels is at least
// 8192, and 32*48*48 = 73728 is at least 65536. Together they reach the opt variants 1 and 0.
TEST(Conv3DOpenCL, NativeConvolutionMatchesTheReferenceInOneLaunch) {
  const struct {
    const char* name;
    Conv3DCase c;
  } cases[] = {
      {"k1 s1 p0", convCase(3, 5, {5, 4, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0})},
      {"k3 s1 p1", convCase(5, 6, {5, 3, 7}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1})},
      {"k3 s2 p1", convCase(8, 8, {7, 6, 5}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1})},
      {"k3 s(2,2,1) p1", convCase(1, 5, {6, 5, 7}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1})},
      {"k(2,3,1) s(1,2,3) p(0,2,1)", convCase(3, 6, {4, 7, 8}, {2, 3, 1}, {1, 2, 3}, {0, 2, 1})},
      {"8192 output voxels or more", convCase(1, 5, {16, 24, 24}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1})},
      {"65536 output voxels or more", convCase(1, 5, {32, 48, 48}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1})},
  };
  // Each case draws three seeds, so no two tensors share a stream.
  unsigned seed = 1;
  for (const auto& row : cases) {
    const Conv3DCase& c = row.c;
    const std::vector<float> input = randomValues(c.cin * c.inVoxels(), seed++);
    const std::vector<float> weight = randomValues(c.weightCount(), seed++);
    const std::vector<float> bias = randomValues(c.cout, seed++);
    const std::vector<double> want = referenceConv3D(c, input, weight, bias);
    // Read through the conversion's plain origin, and packed.
    for (Feed feed : {Feed::kConversion, Feed::kPacked}) {
      const std::string what = std::string(row.name) + (feed == Feed::kPacked ? " packed" : " plain origin");
      InterpreterPtr net = fromBuffer(singleOpModel(c, specOf(c, weight, bias), feed));
      ASSERT_TRUE(net) << what;
      std::vector<OpRow> rows;
      std::string error;
      const std::vector<float> out =
          runOpenCL(net.get(), {1, c.cin, c.in[0], c.in[1], c.in[2]}, input, &rows, &error);
      ASSERT_FALSE(out.empty()) << what << ": " << error;
      expectNear(out, want, what);
      // A count of one means "op" ran as a single native launch, not as a chain or on the CPU.
      EXPECT_EQ(launchesOf(rows, "op"), 1) << what;
    }
  }
}

// Packed runs read through the conversion, while plain runs feed the model input straight into the
// operator and write its output directly.
TEST(Conv3DOpenCL, NativeTransposedConvolutionPackedAndPlain) {
  const struct {
    const char* name;
    Conv3DCase c;
  } cases[] = {
      {"k3 s2 p1 outpad 1", deconvCase(8, 6, {4, 3, 5}, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1})},
      {"k2 s2 p0 outpad 1", deconvCase(5, 6, {3, 2, 3}, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {1, 1, 1})},
      {"k3 s1 p1", deconvCase(3, 6, {3, 4, 5}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0})},
      {"k(2,3,3) s(1,2,3) p(0,1,2) outpad(0,1,2)",
       deconvCase(6, 6, {3, 3, 4}, {2, 3, 3}, {1, 2, 3}, {0, 1, 2}, {0, 1, 2})},
      {"k3 s(2,2,1) p1 outpad(1,1,0)", deconvCase(4, 6, {3, 4, 5}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1}, {1, 1, 0})},
  };
  unsigned seed = 100;
  for (const auto& row : cases) {
    const Conv3DCase& c = row.c;
    const std::vector<float> input = randomValues(c.cin * c.inVoxels(), seed++);
    const std::vector<float> weight = randomValues(c.weightCount(), seed++);
    const std::vector<float> bias = randomValues(c.cout, seed++);
    const std::vector<double> want = referenceConv3D(c, input, weight, bias);
    for (bool packed : {true, false}) {
      const std::string what = std::string(row.name) + (packed ? " packed" : " plain");
      InterpreterPtr net = fromBuffer(singleOpModel(c, specOf(c, weight, bias), packed ? Feed::kConversion : Feed::kPlain));
      ASSERT_TRUE(net) << what;
      std::vector<OpRow> rows;
      std::string error;
      const std::vector<float> out =
          runOpenCL(net.get(), {1, c.cin, c.in[0], c.in[1], c.in[2]}, input, &rows, &error);
      ASSERT_FALSE(out.empty()) << what << ": " << error;
      expectNear(out, want, what);
      // Each layout must also finish in exactly one launch.
      EXPECT_EQ(launchesOf(rows, "op"), 1) << what;
    }
  }
}

// What the kernels do not run goes to the backup CPU backend (no launch for the operator) and
// gives the CPU's result; a SAME pad mode runs natively with the resolved pads.
TEST(Conv3DOpenCL, OutOfScopeOperatorsRunOnTheCpu) {
  struct Row {
    const char* name;
    bool transposed;
    int batch;
    std::vector<int> dilate;
    bool relu;
    int padMode;
    bool native;
  };
  // Rows marked native must make one launch; all others must make none, showing they ran on the
  // backup backend.
  const Row table[] = {
      {"dilation 2", false, 1, {2, 2, 2}, false, 0, false},
      {"fused relu", false, 1, {1, 1, 1}, true, 0, false},
      {"batch 2", false, 2, {1, 1, 1}, false, 0, false},
      {"transposed, fused relu", true, 1, {1, 1, 1}, true, 0, false},
      {"transposed, batch 2", true, 2, {1, 1, 1}, false, 0, false},
      {"SAME pads", false, 1, {1, 1, 1}, false, 1, true},
      {"transposed, SAME pads", true, 1, {1, 1, 1}, false, 1, true},
  };
  unsigned seed = 500;
  for (const Row& row : table) {
    // The weights are sized for 27 taps for every input and output channel pair.
    const int cin = 3, cout = 5;
    ConvSpec spec;
    spec.cin = cin;
    spec.cout = cout;
    spec.stride = {2, 1, 2};
    spec.dilate = row.dilate;
    spec.relu = row.relu;
    spec.padMode = row.padMode;
    spec.pads = {1, 1, 1};
    if (row.transposed) spec.outPads = {1, 0, 1};
    spec.weight = randomValues(static_cast<size_t>(cin) * cout * 27, seed++);
    spec.bias = randomValues(cout, seed++);
    NetBuilder b;
    const std::vector<int> shape = {row.batch, cin, 5, 6, 7};
    b.input("in", shape);
    b.convert("to_packed", "in", "in_packed", 0, 2);
    b.conv("op", "in_packed", "out_packed", spec, row.transposed);
    b.convert("to_plain", "out_packed", "out", 2, 0);
    InterpreterPtr net = fromBuffer(b.finish({"out"}));
    ASSERT_TRUE(net) << row.name;
    const std::vector<float> input = randomValues(static_cast<size_t>(row.batch) * cin * 5 * 6 * 7, seed++);
    std::string error;
    // The CPU run of the same model is the reference, because dilation, activation and batch are
    // outside the kernels.
    const std::vector<float> cpu = runModel(net.get(), shape, input, RunOptions{1, true}, &error);
    ASSERT_FALSE(cpu.empty()) << row.name << ": " << error;
    std::vector<OpRow> rows;
    const std::vector<float> ocl = runOpenCL(net.get(), shape, input, &rows, &error);
    ASSERT_FALSE(ocl.empty()) << row.name << ": " << error;
    // An absolute 1e-4 bound, since both sides are single-precision runs.
    EXPECT_LE(maxAbsDiff(ocl, cpu), 1e-4) << row.name;
    // The launch count for "op" separates native runs from fallback runs.
    EXPECT_EQ(launchesOf(rows, "op"), row.native ? 1 : 0) << row.name;
  }
}

// The creators decline, on shapes and layouts alone, what the kernels cannot run.
TEST(Conv3DOpenCL, CreatorsDeclineLayoutsAndSizesOutsideTheKernels) {
  OpenCLTestBackend b = makeOpenCLTestBackend();
  ASSERT_TRUE(b.backend) << "no OpenCL CPU device";
  ConvSpec spec;
  spec.cin = 4;
  spec.cout = 4;
  spec.weight = randomValues(4 * 4 * 27, 1);
  NetBuilder nb;
  nb.input("in", {1, 4, 4, 4, 4});
  nb.conv("conv", "in", "c", spec, false);
  nb.conv("deconv", "c", "d", spec, true);
  const std::vector<uint8_t> model = nb.finish({"d"});
  const MNN::Net* net = MNN::GetNet(model.data());
  // The ops are taken by their position in the built op list.
  const MNN::Op* conv = net->oplists()->Get(1);
  const MNN::Op* deconv = net->oplists()->Get(2);

  // P is the packed format and N the plain channel-first one.
  const MNN::MNN_DATA_FORMAT P = MNN::MNN_DATA_FORMAT_NC4HW4, N = MNN::MNN_DATA_FORMAT_NCHW;
  struct Row {
    const char* name;
    bool transposed;
    std::vector<int> in;
    MNN::MNN_DATA_FORMAT inFormat, outFormat;
    bool accepted;
  };
  // Convolution is accepted only packed to packed, and transposed convolution only when both sides
  // share a layout. 4*1024*1024*512 is exactly 2^31 elements and is declined, while a last extent
  // of 511 stays below it.
  const Row table[] = {
      {"conv packed -> packed", false, {1, 4, 4, 4, 4}, P, P, true},
      {"conv plain -> plain", false, {1, 4, 4, 4, 4}, N, N, false},
      {"conv packed -> plain", false, {1, 4, 4, 4, 4}, P, N, false},
      {"deconv packed -> packed", true, {1, 4, 4, 4, 4}, P, P, true},
      {"deconv plain -> plain", true, {1, 4, 4, 4, 4}, N, N, true},
      {"deconv plain -> packed", true, {1, 4, 4, 4, 4}, N, P, false},
      {"deconv packed -> plain", true, {1, 4, 4, 4, 4}, P, N, false},
      // 2^31 elements and more cannot be indexed by the kernels.
      {"conv, 2^31 input elements", false, {1, 4, 1024, 1024, 512}, P, P, false},
      {"deconv, 2^31 input elements", true, {1, 4, 512, 1024, 1024}, P, P, false},
      {"conv, just below 2^31", false, {1, 4, 1024, 1024, 511}, P, P, true},
  };
  for (const Row& row : table) {
    const MNN::Op* op = row.transposed ? deconv : conv;
    MNN::Conv3DParams params;
    std::vector<int> outShape;
    std::string error;
    // Resolving must succeed even for the huge shapes, so that only the creator's check decides
    // their fate.
    ASSERT_TRUE(MNN::resolveConv3D(op, row.transposed, row.in, &params, &outShape, &error)) << error;
    // Only shape and dimension format are set on these tensors, the two things the creators are
    // meant to decide on.
    MNN::Tensor input(5), output(5);
    MNN::TensorUtils::setShape(&input, row.in);
    MNN::TensorUtils::setShape(&output, outShape);
    input.describe()->dimensionFormat = row.inFormat;
    output.describe()->dimensionFormat = row.outFormat;
    std::vector<MNN::Tensor*> ins = {&input}, outs = {&output};
    std::unique_ptr<MNN::Execution> exe;
    if (row.transposed) {
      exe.reset(MNN::OpenCL::Deconv3DBufCreator().createExecution(ins, outs, op, b.backend.get()));
    } else {
      exe.reset(MNN::OpenCL::Conv3DBufCreator().createExecution(ins, outs, op, b.backend.get()));
    }
    // A null execution is how a creator declines.
    EXPECT_EQ(exe != nullptr, row.accepted) << row.name;
  }
}

// A tuning record keyed by an older text of the program is not used.
TEST(Conv3DOpenCL, StaleProgramDigestIsNotUsedForTuning) {
  OpenCLTestBackend b = makeOpenCLTestBackend();
  ASSERT_TRUE(b.backend) << "no OpenCL CPU device";
  MNN::OpenCL::OpenCLRuntime* runtime = b.backend->getOpenCLRuntime();
  const auto& digests = MNN::OpenCL::OpenCLProgramMd5Map();
  ASSERT_EQ(digests.count("conv_3d_buf"), 1u);
  ASSERT_EQ(digests.count("deconv_3d_buf"), 1u);
  const std::string digest = digests.at("conv_3d_buf");
  // The digest is expected as 32 lowercase hex characters, and the two programs must have
  // different digests.
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(digest, digests.at("deconv_3d_buf"));

  std::shared_ptr<MNN::OpenCL::KernelWrap> kernel =
      runtime->buildKernelWithCache("conv_3d_buf", "conv_3d_buf_nc4dhw4", {}, 1);
  ASSERT_TRUE(kernel);
  const std::vector<uint32_t> gws = {5, 6, 2};
  // The key has the kernel's name and global sizes but a digest other than the program's.
  const std::string stale = "conv_3d_buf_nc4dhw4_5_6_2_0123456789abcdef0123456789abcdef";
  // The recorded size {1,3,1} makes any use of the stale record visible in the chosen local size.
  runtime->recordTunedLocalSize(stale, {1, 3, 1});  // a size no chooser would make
  // Bind arguments so that candidate launches are valid (a 1x1x1 convolution of 4 channels).
  const std::vector<float> zeros(1024, 0.0f);
  // One zero buffer of 1024 floats is bound to all four buffer arguments.
  cl::Buffer buf(runtime->context(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, zeros.size() * 4,
                 const_cast<float*>(zeros.data()));
  cl::Kernel& k = kernel->get();
  int index = 0;
  for (int v : {5, 6, 2}) k.setArg(index++, v);
  for (int i = 0; i < 4; ++i) k.setArg(index++, buf);
  // The integers follow the packed direct kernel's argument order used in runKernel, without Cout:
  // sixteen values after the three sizes and four buffers.
  for (int v : {1, 1, 6, 5, 1, 6, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0}) k.setArg(index++, v);
  const std::vector<uint32_t> local = MNN::OpenCL::localWS3DDefault(gws, 64, runtime, "conv_3d_buf_nc4dhw4", kernel,
                                                                    MNN::OpenCL::Fast, "conv_3d_buf");
  // The chooser must not have picked the size stored under the stale digest.
  EXPECT_NE(local, (std::vector<uint32_t>{1, 3, 1}));
  std::vector<uint32_t> fresh;
  // After choosing, a record must exist under the key that carries the current digest.
  EXPECT_TRUE(runtime->findTunedLocalSize("conv_3d_buf_nc4dhw4_5_6_2_" + digest, &fresh));
}

// Standard error written while `body` runs.
template <class F>
std::string captureStderr(F body) {
  // Flushing first keeps text buffered earlier out of the capture.
  std::fflush(stderr);
  char path[] = "/tmp/zorp_conv3d_stderr_XXXXXX";
  const int fd = mkstemp(path);
  // File descriptor 2 is saved, then pointed at the temporary file while body runs. It is flushed
  // again and restored before the file is read back.
  const int saved = dup(2);
  dup2(fd, 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  return text.str();
}

// The table is static, so timing accumulates across calls and the test can read it afterwards.
MNN::TimingTable& testTable() {
  static MNN::TimingTable table;
  return table;
}
// A report callback that does nothing.
void noReport() {}

TEST(Conv3DOpenCL, ProbeAndTimingDiagnostics) {
  OpenCLTestBackend b = makeOpenCLTestBackend();
  ASSERT_TRUE(b.backend) << "no OpenCL CPU device";
  MNN::OpenCL::OpenCLRuntime* runtime = b.backend->getOpenCLRuntime();
  // Both switches start with '1', which turns them on; "10" shows that only the first character
  // matters.
  setenv("ZORP_TEST_CONV3D_PROBE", "1", 1);
  setenv("ZORP_TEST_CONV3D_TIMING", "10", 1);
  MNN::Conv3DDiagnostics d{"Conv3D", "ZORP_TEST_CONV3D_PROBE", "ZORP_TEST_CONV3D_TIMING", &testTable, &noReport};
  // The eight floats make up the 32 bytes the probe reads. The nonzero count is 3: 1.5, -2 and
  // NaN, since NaN compares unequal to zero.
  const float values[8] = {1.5f, 0.0f, -2.0f, 0.0f, 0.0f, NAN, 0.0f, 0.0f};
  cl::Buffer out(runtime->context(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof(values),
                 const_cast<float*>(values));
  const MNN::TimingKey key{3, 5, 4, 6, 8, 2, 2, 1};
  int runs = 0;
  // Each of the three runs must call the body once and print the same probe line.
  const std::string text = captureStderr([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(MNN::runWithDiagnostics(d, runtime->commandQueue(), key, out,
                                        [&] {
                                          ++runs;
                                          return MNN::NO_ERROR;
                                        }),
                MNN::NO_ERROR);
    }
  });
  EXPECT_EQ(runs, 3);
  const std::string line =
      "[Conv3D::probe] Cin=3 Cout=5 s=(2,2,1) out=(D=4,H=6,W=8) read_ret=0 nz=3/8 first4=(1.5,0,-2,0)\n";
  EXPECT_EQ(text, line + line + line);
  ASSERT_EQ(testTable().count(key), 1u);
  // The key's entry must count all three calls.
  EXPECT_EQ(testTable()[key].calls, 3);
  EXPECT_GE(testTable()[key].totalUs, 0.0);
  // The flag is set once timing has recorded a run.
  EXPECT_TRUE(d.reportRegistered);

  // A buffer shorter than the probe's 32 bytes shows as a failed read with zeros.
  cl::Buffer small(runtime->context(), CL_MEM_READ_WRITE, 8);
  const std::string failed = captureStderr(
      [&] { MNN::runWithDiagnostics(d, runtime->commandQueue(), key, small, [] { return MNN::NO_ERROR; }); });
  // -30 is the OpenCL CL_INVALID_VALUE code. The probe then counts and prints zeros.
  EXPECT_NE(failed.find("read_ret=-30 nz=0/8 first4=(0,0,0,0)"), std::string::npos) << failed;
  // Unsetting keeps the switches from reaching later tests. readSwitchOnce caches the value it
  // reads on first use.
  unsetenv("ZORP_TEST_CONV3D_PROBE");
  unsetenv("ZORP_TEST_CONV3D_TIMING");
}

#endif  // !ZORP_TEST_GEOMETRY

class Conv3DFixture : public ::testing::TestWithParam<FixtureCase> {};

// Both builds run this test. The scores must lie within 1e-3 of both stored reference outputs, and
// the profile rows show which path ran.
TEST_P(Conv3DFixture, MatchesBothReferences) {
  const FixtureCase& c = GetParam();
  InterpreterPtr net = loadModel(fixture(c.model));
  const std::vector<float> input = readFloats(fixture(c.input));
  std::vector<OpRow> rows;
  std::string error;
  const std::vector<float> scores = runOpenCL(net.get(), c.shape, input, &rows, &error);
  ASSERT_FALSE(scores.empty()) << error;
  EXPECT_LE(maxAbsDiff(scores, readFloats(fixture(c.mnnScores))), 1e-3);
  EXPECT_LE(maxAbsDiff(scores, readFloats(fixture(c.torchScores))), 1e-3);
#if ZORP_TEST_GEOMETRY
  // The decomposed chain: no 3-D convolution reaches a backend as itself.
  EXPECT_EQ(countRows(rows, "Convolution3D"), 0);
  EXPECT_EQ(countRows(rows, "ConvTranspose3D"), 0);
  EXPECT_GT(countRows(rows, "Im2Col3D"), 0);
#else
  // Every 3-D convolution is one native launch; nothing is decomposed.
  EXPECT_GT(countRows(rows, "Convolution3D"), 0);
  EXPECT_GT(countRows(rows, "ConvTranspose3D"), 0);
  EXPECT_EQ(countRows(rows, "Im2Col3D"), 0);
  EXPECT_EQ(countRows(rows, "Col2Im3D"), 0);
  // Each native 3-D convolution, plain or transposed, must be exactly one launch.
  for (const OpRow& r : rows) {
    if (r.type == "Convolution3D" || r.type == "ConvTranspose3D") {
      EXPECT_EQ(r.launches, 1) << r.type << " " << r.name;
    }
  }
#endif
}

// The case's own name becomes the test name, so each fixture name must use only the characters
// gtest allows.
INSTANTIATE_TEST_SUITE_P(Fixtures, Conv3DFixture, ::testing::ValuesIn(fixtureCases()),
                         [](const ::testing::TestParamInfo<FixtureCase>& p) { return std::string(p.param.name); });

}  // namespace
