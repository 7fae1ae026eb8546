// The OpenCL buffer backend on the machine's OpenCL CPU device (PoCL), selected explicitly,
// with one shared device and tuning off: which operators it runs, the same scores with any of
// them declined, launches whose global sizes are no multiple of the local sizes, the storage
// behind outputs left untouched, host copies between layouts and precisions, device limits,
// and the automatic device choice.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <MNN/GeometrySwitch.hpp>

#include "mnn/core/OpTypes.hpp"
#include "mnn/opencl/OpenCLExecution.hpp"
#include "mnn/opencl/OpenCLPrograms.hpp"
#include "tests/mnn/mnn_model_builder.hpp"
#include "tests/mnn/mnn_test_util.hpp"
#include "tests/mnn/opencl_test_util.hpp"

using namespace zorp_test;
using MNN::OpenCL::OpenCLBackend;

namespace {

// 3-D convolutions stay whole (they run on the backup CPU backend).
class GeometryEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, so every session made in this binary sees the empty
  // registration; a false return fails the setup.
  void SetUp() override { ASSERT_TRUE(MNN::setConv3DGeometryRegistration([] {})); }
};
// Registered during static initialisation; Google Test takes ownership of the environment, and the
// pointer is kept only so that the call runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GeometryEnvironment);

// The fixture model, one recorded input and the reference runtime's output for it; shape gives 1 x
// 1 x 24 x 32 x 20 = 15360 values.
struct TinyFixture {
  InterpreterPtr net = loadModel(fixture("tiny_unet/tiny_unet_fp32.mnn"));
  std::vector<float> input = readFloats(fixture("tiny_unet/tiny_unet_in0_24x32x20.f32"));
  std::vector<float> mnn = readFloats(fixture("tiny_unet/tiny_unet_out0_mnn.f32"));
  std::vector<int> shape = {1, 1, 24, 32, 20};
};

// A model with input "x" of `shape`, the operators `build` adds, and output "y".
std::vector<uint8_t> modelOf(const std::vector<int>& shape, void (*build)(NetBuilder&)) {
  NetBuilder b;
  b.input("x", shape);
  build(b);
  return b.finish({"y"});
}

std::vector<float> runOpenCL(MNN::Interpreter* net, const std::vector<int>& shape, const std::vector<float>& input,
                             std::string* error, int mode = MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER) {
  // The config is given the addresses of these two, so they are locals that live until the run
  // returns.
  MNN::BackendConfig backend;
  MNN::MNNDeviceContext selection;
  return runModelWith(net, openclConfig(&backend, &selection, MNN::BackendConfig::Precision_High, mode), shape,
                      input, error);
}

TEST(OpenCLBackendTest, RunsTheFixtureOperatorsItHasExecutionsFor) {
  TinyFixture f;
  MNN::BackendConfig backend;
  MNN::MNNDeviceContext selection;
  MNN::Session* session = f.net->createSession(openclConfig(&backend, &selection));
  ASSERT_NE(session, nullptr);
  MNN::Tensor* in = f.net->getSessionInput(session, nullptr);
  f.net->resizeTensor(in, f.shape);
  f.net->resizeSession(session);
  int forward = -1;
  // BACKENDS reports the session's main backend type, which must be OpenCL for the explicitly
  // selected CPU device.
  f.net->getSessionInfo(session, MNN::Interpreter::BACKENDS, &forward);
  EXPECT_EQ(forward, MNN_FORWARD_OPENCL);
  std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(f.shape, f.input.data(), MNN::Tensor::CAFFE));
  ASSERT_TRUE(in->copyFromHostTensor(host.get()));
  std::map<std::string, std::set<int>> ranOn;
  // The before callback always returns true, so every operator runs.
  const MNN::TensorCallBackWithInfo before = [](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
    return true;
  };
  const MNN::TensorCallBackWithInfo after = [&ranOn](const std::vector<MNN::Tensor*>& outs,
                                                     const MNN::OperatorInfo* info) {
    // The first output's backend tells where the operator ran; outputs with no backend set are not
    // counted.
    auto* des = outs[0]->describe();
    if (des->backend != nullptr) ranOn[info->type()].insert(static_cast<int>(des->backend->type()));
    return true;
  };
  ASSERT_EQ(f.net->runSessionWithCallBackInfo(session, before, after), MNN::NO_ERROR);
  for (const char* type : {"ConvertTensor", "Scale", "ReLU", "Reshape", "Concat"}) {
    // Each set must hold exactly one backend, so an operator type split across backends fails
    // here.
    EXPECT_EQ(ranOn[type], std::set<int>{MNN_FORWARD_OPENCL}) << type;
  }
  for (const char* type : {"Convolution3D", "ConvTranspose3D", "LayerNorm"}) {
    // These types have no OpenCL execution, so they must land on the CPU.
    EXPECT_EQ(ranOn[type], std::set<int>{MNN_FORWARD_CPU}) << type;
  }
}

// Each operator type in turn declined by the OpenCL backend (and image memory, where creators
// are looked up under another key): the backup CPU backend takes the operators over on plain
// tensors, the OpenCL readers of their results get them in their own layouts, and the scores
// stay those of the reference runtime.
TEST(OpenCLBackendTest, AnyDeclinedOperatorTypeStillMatches) {
  TinyFixture f;
  struct Case {
    const char* name;
    int type;  // declined type, or -1
    int mode;
  } cases[] = {
      {"none declined", -1, MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER},
      {"ConvertTensor", MNN::OpType_ConvertTensor, MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER},
      {"Scale", MNN::OpType_Scale, MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER},
      {"ReLU", MNN::OpType_ReLU, MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER},
      {"Concat", MNN::OpType_Concat, MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER},
      {"Reshape", MNN::OpType_Reshape, MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER},
      {"Shape", MNN::OpType_Shape, MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER},
      {"image memory", -1, MNN_GPU_TUNING_NONE},
  };
  // Fills the creator tables that findCreator, removeCreator and addCreator work on; the lookups
  // below need it first.
  MNN::initRuntimeRegistrations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creators are keyed by operator type and memory kind. The image-memory case uses -1, looks
    // nothing up, and switches memory by leaving MNN_GPU_MEMORY_BUFFER out of the mode.
    const auto key = std::make_pair(c.type, MNN::OpenCL::BUFFER);
    const OpenCLBackend::Creator* creator = c.type >= 0 ? OpenCLBackend::findCreator(key) : nullptr;
    if (c.type >= 0) {
      ASSERT_NE(creator, nullptr);
      // Removing the creator makes the backend decline that type for this run.
      OpenCLBackend::removeCreator(key);
    }
    std::string error;
    const std::vector<float> scores = runOpenCL(f.net.get(), f.shape, f.input, &error, c.mode);
    // The creator is put back before any ASSERT can end the test, so later cases and tests see the
    // full table.
    if (creator != nullptr) OpenCLBackend::addCreator(key, creator);
    ASSERT_FALSE(scores.empty()) << error;
    // The bound is 1e-3 against the reference runtime's file, looser than the 1e-6 that the CPU
    // comparisons use.
    EXPECT_LE(maxAbsDiff(scores, f.mnn), 1e-3);
  }
}

// Odd extents everywhere: no global size is a multiple of a local size (PoCL refuses such
// launches), and packed channel blocks end in pad lanes. Each chain against the plain CPU path.
TEST(OpenCLBackendTest, OddShapesMatchTheCpu) {
  struct Case {
    const char* name;
    std::vector<int> shape;
    void (*build)(NetBuilder&);
  } cases[] = {
      {"packed scale and leaky relu",
       {1, 5, 3, 5, 7},
       [](NetBuilder& b) {
         // 5 channels in packed blocks of 4: the second block holds 1 real channel and 3 pad
         // lanes.
         b.convert("c0", "x", "p", 0, 2);
         b.scale("s", "p", "ps", randomValues(5, 3), randomValues(5, 4));
         b.relu("r", "ps", "pr", 0.1f);
         b.convert("c1", "pr", "y", 2, 0);
       }},
      {"plain scale, relu and concat along channels",
       {1, 3, 5, 3, 7},
       [](NetBuilder& b) {
         b.scale("s", "x", "xs", randomValues(3, 5), randomValues(3, 6));
         b.relu("r", "xs", "xr", 0.0f);
         // Three inputs of 3 channels give 9 output channels.
         b.concat("cat", {"xr", "x", "xs"}, "y", 1);
       }},
      {"packed concat along depth and channels, reshape",
       {1, 6, 3, 5, 3},
       [](NetBuilder& b) {
         b.convert("c0", "x", "p", 0, 2);
         // Axis 2 doubles the depth from 3 to 6 in the packed layout. The reshape then folds 6 x 5
         // x 3 into 90, and the final concat doubles the 6 channels to 12.
         b.concat("cat", {"p", "p"}, "pc", 2);
         b.reshape("flat", {"pc"}, "pf", {0, 0, -1});
         b.convert("c1", "pf", "pp", 2, 0);
         b.concat("cat2", {"pp", "pp"}, "y", 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> model = modelOf(c.shape, c.build);
    InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_TRUE(net);
    size_t count = 1;
    // The product of the extents, e.g. 1 x 5 x 3 x 5 x 7 = 525 for the first case.
    for (int v : c.shape) count *= static_cast<size_t>(v);
    const std::vector<float> input = randomValues(count, 11);
    std::string error;
    const std::vector<float> cpu = runModel(net.get(), c.shape, input, RunOptions{1, true}, &error);
    ASSERT_FALSE(cpu.empty()) << error;
    // Same interpreter, same input; only the backend differs from the CPU run above.
    const std::vector<float> cl = runOpenCL(net.get(), c.shape, input, &error);
    ASSERT_FALSE(cl.empty()) << error;
    EXPECT_LE(maxAbsDiff(cl, cpu), 1e-6);
  }
}

TEST(OpenCLBackendTest, GlobalSizesRoundUpToTheLocalSizes) {
  // Each local size of 0 becomes 1, and each global size is rounded up to the next multiple of its
  // local size: 105 with 64 gives 128, 9 with 4 gives 12, 5 with 4 gives 8, and 64 with 8 stays
  // 64.
  struct Case {
    cl::NDRange global, local, roundedGlobal, roundedLocal;
  } cases[] = {
      {cl::NDRange(105, 3), cl::NDRange(64, 1), cl::NDRange(128, 3), cl::NDRange(64, 1)},
      {cl::NDRange(7, 9, 5), cl::NDRange(4, 4, 2), cl::NDRange(8, 12, 6), cl::NDRange(4, 4, 2)},
      {cl::NDRange(7, 9, 5), cl::NDRange(0, 1, 4), cl::NDRange(7, 9, 8), cl::NDRange(1, 1, 4)},
      {cl::NDRange(64, 64), cl::NDRange(8, 8), cl::NDRange(64, 64), cl::NDRange(8, 8)},
  };
  for (const Case& c : cases) {
    cl::NDRange global = c.global, local = c.local;
    MNN::OpenCL::roundUpUnit(&global, &local);
    ASSERT_EQ(global.dimensions(), c.roundedGlobal.dimensions());
    for (size_t i = 0; i < global.dimensions(); ++i) {
      EXPECT_EQ(global[i], c.roundedGlobal[i]) << i;
      EXPECT_EQ(local[i], c.roundedLocal[i]) << i;
    }
  }
  // All-zero local sizes leave the choice to the driver.
  cl::NDRange global(7, 9, 5), local(0, 0, 0);
  // When every local size is 0, the local range comes back with no dimensions and the global range
  // is left as it was.
  MNN::OpenCL::roundUpUnit(&global, &local);
  EXPECT_EQ(local.dimensions(), 0u);
  EXPECT_EQ(global[0], 7u);
}

// Tensors made directly on a backend: `format` is the storage format.
std::unique_ptr<MNN::Tensor> deviceTensor(OpenCLBackend* backend, const std::vector<int>& shape, int format,
                                          const std::string& name) {
  // The tensor starts with no dimensions and its shape is set afterwards; no memory is acquired
  // here, so callers call onAcquireBuffer before use.
  auto t = std::make_unique<MNN::Tensor>(0, MNN::Tensor::CAFFE);
  t->setType(halide_type_of<float>());
  MNN::TensorUtils::setShape(t.get(), shape);
  auto* des = t->describe();
  // Marks the storage as owned by `backend`, so the acquire and copy calls go through it.
  des->memoryType = MNN::Tensor::InsideDescribe::MEMORY_BACKEND;
  des->backend = backend;
  des->dimensionFormat = static_cast<MNN::MNN_DATA_FORMAT>(format);
  // Channels are packed in blocks of 4 when the format is the packed one.
  des->pack = 4;
  des->name = name;
  return t;
}

// Executions write their outputs and nothing after them: every output sits in a reused buffer
// larger than it, filled beforehand with a marker that must survive behind the output.
TEST(OpenCLBackendTest, OutputsLeaveTheRestOfTheirBufferUntouched) {
  OpenCLTestBackend cl = makeOpenCLTestBackend();
  ASSERT_TRUE(cl.backend) << "no OpenCL CPU device";
  OpenCLBackend* backend = cl.backend.get();
  struct Case {
    const char* name;
    std::vector<int> shape;
    int inFormat, outFormat;
    std::vector<int> outShape;
    void (*build)(NetBuilder&);
  } cases[] = {
      {"to packed", {1, 5, 3, 1, 7}, 0, 2, {1, 5, 3, 1, 7}, [](NetBuilder& b) { b.convert("op", "x", "y", 0, 2); }},
      {"to plain", {1, 5, 3, 1, 7}, 2, 0, {1, 5, 3, 1, 7}, [](NetBuilder& b) { b.convert("op", "x", "y", 2, 0); }},
      {"relu", {1, 3, 5, 1, 7}, 0, 0, {1, 3, 5, 1, 7}, [](NetBuilder& b) { b.relu("op", "x", "y", 0.5f); }},
      {"scale", {1, 5, 3, 1, 7}, 2, 2, {1, 5, 3, 1, 7},
       [](NetBuilder& b) { b.scale("op", "x", "y", randomValues(5, 1), randomValues(5, 2)); }},
      {"concat", {1, 3, 5, 1, 7}, 0, 0, {1, 6, 5, 1, 7}, [](NetBuilder& b) { b.concat("op", {"x", "x"}, "y", 1); }},
  };
  cl::CommandQueue& queue = backend->getOpenCLRuntime()->commandQueue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> model = modelOf(c.shape, c.build);
    // Operator 1 is the one under test; operator 0 is the Input that modelOf writes first.
    const MNN::Op* op = MNN::GetNet(model.data())->oplists()->Get(1);
    auto x = deviceTensor(backend, c.shape, c.inFormat, "x");
    auto y = deviceTensor(backend, c.outShape, c.outFormat, "y");
    uint64_t outBytes = 0;
    // The bytes the output needs in device storage; the marker check below starts where they end.
    ASSERT_TRUE(backend->deviceStorageBytes(y.get(), &outBytes));
    // A released buffer half again as large as the output, which the output then reuses.
    auto big = deviceTensor(backend, {1, 1, 1, 1, static_cast<int>(outBytes * 3 / 8)}, 0, "big");
    ASSERT_TRUE(backend->onAcquireBuffer(big.get(), MNN::Backend::DYNAMIC));
    // Releasing the large buffer returns it to the dynamic pool, so the next dynamic acquire can
    // take it.
    ASSERT_TRUE(backend->onReleaseBuffer(big.get(), MNN::Backend::DYNAMIC));
    ASSERT_TRUE(backend->onAcquireBuffer(y.get(), MNN::Backend::DYNAMIC));
    // x is acquired after y, so y is the first to be offered the released buffer.
    ASSERT_TRUE(backend->onAcquireBuffer(x.get(), MNN::Backend::DYNAMIC));
    cl::Buffer& out = MNN::OpenCL::openCLBuffer(y.get());
    const size_t bufferBytes = out.getInfo<CL_MEM_SIZE>();
    // Confirms that y landed in a buffer larger than itself; otherwise nothing would lie behind
    // the output to check.
    ASSERT_GT(bufferBytes, outBytes);
    const cl_uchar marker = 0x7F;
    // Every byte of the buffer, output and tail alike, starts as the marker.
    ASSERT_EQ(queue.enqueueFillBuffer(out, marker, 0, bufferBytes), CL_SUCCESS);

    const std::vector<float> input = randomValues(x->elementSize(), 7);
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(c.shape, const_cast<float*>(input.data()),
                                                                 MNN::Tensor::CAFFE));
    ASSERT_TRUE(x->copyFromHostTensor(host.get()));
    // One entry per input index, all of them x, so the concat reads x twice.
    std::vector<MNN::Tensor*> ins(op->inputIndexes()->size(), x.get()), outs = {y.get()};
    std::unique_ptr<MNN::Execution> exe(backend->onCreate(ins, outs, op));
    ASSERT_TRUE(exe);
    ASSERT_EQ(exe->onResize(ins, outs), MNN::NO_ERROR);
    ASSERT_EQ(exe->onExecute(ins, outs), MNN::NO_ERROR);
    std::vector<uint8_t> bytes(bufferBytes);
    ASSERT_EQ(queue.enqueueReadBuffer(out, CL_TRUE, 0, bufferBytes, bytes.data()), CL_SUCCESS);
    // Any changed byte past the output's own bytes fails here.
    for (size_t i = outBytes; i < bufferBytes; ++i) ASSERT_EQ(bytes[i], marker) << "byte " << i << " of " << outBytes;
    // The output itself was written in full: no marker left in it.
    std::vector<float> result(static_cast<size_t>(y->elementSize()));
    std::unique_ptr<MNN::Tensor> hostOut(MNN::Tensor::create<float>(c.outShape, result.data(), MNN::Tensor::CAFFE));
    ASSERT_TRUE(y->copyToHostTensor(hostOut.get()));
    float markerValue = 0.0f;
    // markerValue is the float whose four bytes are all the marker; an element equal to it was
    // never written.
    std::memset(&markerValue, marker, sizeof(markerValue));
    for (float v : result) ASSERT_NE(v, markerValue);
    // The execution is destroyed before the dynamic buffers are cleared, and both happen per case,
    // so each case acquires its buffers afresh.
    exe.reset();
    backend->onClearBuffer();
  }
}

// Host copies into and out of device storage: channel-first and packed host layouts, packed and
// plain device layouts, float and half storage. Half storage is written as halves rounded to
// nearest (the device's pad lanes zero) and read back as floats.
TEST(OpenCLBackendTest, HostCopiesConvertLayoutAndPrecision) {
  MNN::initRuntimeRegistrations();
  MNN::MNNDeviceContext selection;
  // The test builds its own runtime from the CPU device's selection and shares it among all
  // backends below.
  ASSERT_TRUE(findOpenCLCpuDevice(&selection));
  std::string why;
  std::shared_ptr<MNN::OpenCL::OpenCLRuntime> runtime = MNN::OpenCL::OpenCLRuntime::create(&selection, &why);
  ASSERT_TRUE(runtime) << why;
  const std::vector<int> shape = {1, 5, 2, 3, 1};
  const std::vector<float> values = randomValues(30, 9);
  for (int precision : {0, 1}) {
    for (int format : {0, 2}) {
      for (MNN::Tensor::DimensionType hostType : {MNN::Tensor::CAFFE, MNN::Tensor::CAFFE_C4}) {
        SCOPED_TRACE("precision " + std::to_string(precision) + " device format " + std::to_string(format) +
                     " host " + std::to_string(hostType));
        // A new backend for each combination on the same runtime; precision 1 stores floats and 0
        // stores halves, as the byte count below shows.
        OpenCLBackend backend(runtime, precision, MNN::OpenCL::BUFFER, MNN::OpenCL::None);
        auto t = deviceTensor(&backend, shape, format, "t");
        ASSERT_TRUE(backend.onAcquireBuffer(t.get(), MNN::Backend::STATIC));
        std::unique_ptr<MNN::Tensor> plain(MNN::Tensor::create<float>(shape, const_cast<float*>(values.data()),
                                                                      MNN::Tensor::CAFFE));
        // A null data pointer makes the tensor allocate its own host memory in the chosen layout,
        // which convertCopy fills from the channel-first values.
        std::unique_ptr<MNN::Tensor> source(MNN::Tensor::create<float>(shape, nullptr, hostType));
        ASSERT_TRUE(MNN::TensorUtils::convertCopy(plain.get(), source.get()));
        ASSERT_TRUE(t->copyFromHostTensor(source.get()));

        // The device storage, element by element.
        uint64_t bytes = 0;
        ASSERT_TRUE(backend.deviceStorageBytes(t.get(), &bytes));
        // Packed storage rounds 5 channels up to 8, times 6 spatial values, times 4 or 2 bytes:
        // packed halves take 8 x 6 x 2 = 96 bytes and plain floats 5 x 6 x 4 = 120.
        EXPECT_EQ(bytes, (format == 2 ? 8u : 5u) * 6u * (precision == 1 ? 4u : 2u));
        std::vector<uint8_t> raw(bytes);
        ASSERT_EQ(runtime->commandQueue().enqueueReadBuffer(MNN::OpenCL::openCLBuffer(t.get()), CL_TRUE, 0, bytes,
                                                            raw.data()),
                  CL_SUCCESS);
        for (int c = 0; c < 8; ++c) {
          for (int s = 0; s < 6; ++s) {
            // The plain layout has only the 5 real channels, so pad lanes are checked only when
            // the layout is packed.
            if (format == 0 && c >= 5) continue;
            // The packed index runs block, then spatial position, then lane: channel 5 at position
            // 2 sits at (1 x 6 + 2) x 4 + 1 = 33. The plain index is channel x 6 + position.
            const size_t index = format == 2 ? static_cast<size_t>(((c / 4) * 6 + s) * 4 + c % 4) : static_cast<size_t>(c * 6 + s);
            // Lanes for channels 5 to 7 must read as zero.
            const float expected = c < 5 ? values[static_cast<size_t>(c * 6 + s)] : 0.0f;
            if (precision == 1) {
              float v = 0.0f;
              std::memcpy(&v, raw.data() + 4 * index, 4);
              EXPECT_EQ(v, expected) << c << "," << s;
            } else {
              uint16_t h = 0;
              std::memcpy(&h, raw.data() + 2 * index, 2);
              // Half storage must hold exactly floatToHalf of the value, bit for bit.
              EXPECT_EQ(h, MNN::TensorUtils::floatToHalf(expected)) << c << "," << s;
            }
          }
        }
        std::vector<float> back(30);
        std::unique_ptr<MNN::Tensor> sink(MNN::Tensor::create<float>(shape, back.data(), MNN::Tensor::CAFFE));
        ASSERT_TRUE(t->copyToHostTensor(sink.get()));
        for (size_t i = 0; i < back.size(); ++i) {
          // Float storage reads back exactly; half storage gives the value after a round trip
          // through half.
          const float expected =
              precision == 1 ? values[i] : MNN::TensorUtils::halfToFloat(MNN::TensorUtils::floatToHalf(values[i]));
          EXPECT_EQ(back[i], expected) << i;
        }
        EXPECT_EQ(t->wait(MNN::Tensor::MAP_TENSOR_READ, true), 0);
        // Frees the backend's buffers before the backend itself goes out of scope.
        backend.onClearBuffer();
      }
    }
  }
}

// A tensor larger than the device allows in one buffer: the resize fails with OUT_OF_MEMORY,
// naming the tensor, before anything is allocated for it.
TEST(OpenCLBackendTest, TensorBeyondTheDeviceLimitIsRefusedByName) {
  OpenCLTestBackend cl = makeOpenCLTestBackend();
  ASSERT_TRUE(cl.backend) << "no OpenCL CPU device";
  const uint64_t limit = cl.backend->getOpenCLRuntime()->maxAllocSize();
  // Each depth slice is 1024 x 1024 floats, which is 4 MiB, so one slice more than the limit holds
  // exceeds it: a 1 GiB limit gives depth 257.
  const uint64_t depth = limit / (4u * 1024u * 1024u) + 1u;
  // The depth must still fit the int shape passed to resizeTensor.
  ASSERT_LT(depth, static_cast<uint64_t>(INT32_MAX));
  NetBuilder b;
  // Free extents, so the oversized shape is set only at the resize below.
  b.input("huge_input", {1, 1, -1, -1, -1});
  b.relu("r", "huge_input", "y", 0.0f);
  const std::vector<uint8_t> model = b.finish({"y"});
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  MNN::BackendConfig backend;
  MNN::MNNDeviceContext selection;
  MNN::Session* session = net->createSession(openclConfig(&backend, &selection));
  ASSERT_NE(session, nullptr);
  net->resizeTensor(net->getSessionInput(session, nullptr), {1, 1, static_cast<int>(depth), 1024, 1024});
  net->resizeSession(session);
  int status = 0;
  net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
  EXPECT_EQ(status, MNN::OUT_OF_MEMORY);
  // The resize error must name the input in single quotes.
  EXPECT_NE(net->getResizeError(session).find("'huge_input'"), std::string::npos) << net->getResizeError(session);
}

// Without an explicit selection only GPU and accelerator devices count: here (no such device)
// the session runs on the CPU with the thread count it asked for, not the machine's.
TEST(OpenCLBackendTest, AutomaticChoiceFallsBackToTheCpuWithTheCallersThreads) {
  std::vector<cl::Platform> platforms;
  cl::Platform::get(&platforms);
  // Any GPU or accelerator would be a valid automatic choice, so the test skips instead of
  // failing.
  for (auto& p : platforms) {
    std::vector<cl::Device> devices;
    p.getDevices(CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR, &devices);
    if (!devices.empty()) GTEST_SKIP() << "this machine has an OpenCL GPU or accelerator";
  }
  TinyFixture f;
  for (int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    MNN::ScheduleConfig config;
    config.type = MNN_FORWARD_OPENCL;
    // No backend config or device selection is set, so the device is left to the automatic choice.
    config.mode = MNN_GPU_TUNING_FAST | MNN_GPU_MEMORY_BUFFER;
    config.numThread = threads;
    MNN::Session* session = f.net->createSession(config);
    ASSERT_NE(session, nullptr);
    int forward = -1;
    f.net->getSessionInfo(session, MNN::Interpreter::BACKENDS, &forward);
    EXPECT_EQ(forward, MNN_FORWARD_CPU);
    f.net->resizeTensor(f.net->getSessionInput(session, nullptr), f.shape);
    f.net->resizeSession(session);
    std::set<int> seen;
    const MNN::TensorCallBackWithInfo before = [&seen](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
      // Records the OpenMP thread limit in effect as each operator starts; across the run only the
      // requested count may appear.
      seen.insert(omp_get_max_threads());
      return true;
    };
    const MNN::TensorCallBackWithInfo after = [](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
      return true;
    };
    ASSERT_EQ(f.net->runSessionWithCallBackInfo(session, before, after), MNN::NO_ERROR);
    EXPECT_EQ(seen, std::set<int>{threads});
    // Released each round, so the second thread count gets its own session.
    f.net->releaseSession(session);
  }
}

// The half-precision variants of every program compile (clang's OpenCL front end with
// cl_khr_fp16; the device here has no half support, so its own compiler never sees them).
TEST(OpenCLProgramTest, HalfVariantsCompile) {
#ifndef ZORP_CLANG
  GTEST_SKIP() << "clang not found at configuration";
#else
  const std::string dir = ::testing::TempDir();
  for (const auto& program : MNN::OpenCL::OpenCLProgramMap()) {
    // Each program text goes into its own file for clang to read.
    const std::string path = dir + "/" + program.first + ".cl";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(program.second.data(), 1, program.second.size(), f);
    std::fclose(f);
    // Precisions 0 and 2 are the half-precision variants; precisionOptions supplies the flags each
    // one adds to the command.
    for (int precision : {0, 2}) {
      SCOPED_TRACE(program.first + " precision " + std::to_string(precision));
      // Syntax and type checks only, targeting SPIR with half support enabled; -Werror turns any
      // warning into a failure.
      std::string command = std::string(ZORP_CLANG) +
                            " -x cl -cl-std=CL1.2 -target spir64 -Xclang -finclude-default-header"
                            " -Xclang -cl-ext=+cl_khr_fp16 -fsyntax-only -Werror";
      for (const std::string& option : MNN::OpenCL::precisionOptions(precision)) command += " " + option;
      // Diagnostics are sent to stdout, so the pipe collects them for the failure message.
      command += " " + path + " 2>&1";
      std::FILE* pipe = popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::string output;
      char chunk[512];
      while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
      // pclose returns clang's exit status; a nonzero status fails the test with clang's output.
      EXPECT_EQ(pclose(pipe), 0) << output;
    }
  }
#endif
}

// Digests are those of the program texts.
TEST(OpenCLProgramTest, TablesHoldEveryProgramWithItsDigest) {
  const auto& texts = MNN::OpenCL::OpenCLProgramMap();
  const auto& digests = MNN::OpenCL::OpenCLProgramMd5Map();
  // The text and digest tables must have the same number of entries.
  ASSERT_EQ(texts.size(), digests.size());
  for (const char* name : {"convert_buf", "unary_buf"}) {
    ASSERT_EQ(texts.count(name), 1u) << name;
    // Two programs named here must be present, and each must hold a __kernel.
    EXPECT_NE(texts.at(name).find("__kernel"), std::string::npos);
  }
  const std::string dir = ::testing::TempDir();
  for (const auto& program : texts) {
    SCOPED_TRACE(program.first);
    const std::string path = dir + "/digest_" + program.first + ".cl";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(program.second.data(), 1, program.second.size(), f);
    std::fclose(f);
    // md5sum prints 32 hex digits and then the path; reading exactly 32 bytes takes only the
    // digest.
    std::FILE* pipe = popen(("md5sum " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char digest[33] = {};
    ASSERT_EQ(std::fread(digest, 1, 32, pipe), 32u);
    pclose(pipe);
    // The table's digest must equal the one computed from the text as written to disk.
    EXPECT_EQ(digests.at(program.first), std::string(digest));
  }
}

}  // namespace
