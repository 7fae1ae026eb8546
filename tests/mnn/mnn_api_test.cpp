// The public API as the engine uses it: host tensors and copies, session inputs and outputs,
// resize status, callbacks, forward-type fallback, backup backend, tuning-cache file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <MNN/GeometrySwitch.hpp>

#include "mnn/core/CPUBackend.hpp"
#include "mnn/core/OpTypes.hpp"
#include "mnn/core/TensorUtils.hpp"
#include "tests/mnn/mnn_model_builder.hpp"
#include "tests/mnn/mnn_test_util.hpp"

using namespace zorp_test;
using ::testing::HasSubstr;

namespace {

// A device stand-in on forward type NN: a CPU backend that declines ReLU (so the backup CPU
// backend runs it, with copies both ways) and a runtime with tuning information to cache.
std::vector<uint8_t> gReceivedCache;
// Set by FakeRuntime::onSetCache and cleared by CacheFile::SetUp and before each damaged-file
// attempt. Runtimes are made by the engine through the registered creator, so globals are the only
// way the tests can see whether a cache was handed to a runtime, and what it held.
bool gCacheReceived = false;
// The bytes every FakeRuntime reports as its cache. The round-trip test compares what the next
// session receives against this exact string, so the file must hand the payload back byte for
// byte.
const std::string kTuned = "tuned launch sizes v1";

// A CPU backend that returns nullptr for ReLU and passes every other operator on to
// CPUBackend::onCreate. Declining ReLU forces the session to place each ReLU elsewhere.
class DecliningBackend : public MNN::CPUBackend {
 public:
  DecliningBackend() : MNN::CPUBackend(2, true) {}
  MNN::Execution* onCreate(const std::vector<MNN::Tensor*>& inputs, const std::vector<MNN::Tensor*>& outputs,
                           const MNN::Op* op) override {
    // A null execution is how a backend declines an operator. BackupBackend counts 20 Copy
    // operators, one into and one out of each of the model's ReLUs.
    if (op->type() == MNN::OpType_ReLU) return nullptr;
    return MNN::CPUBackend::onCreate(inputs, outputs, op);
  }
};

// Registered for MNN_FORWARD_NN. Each onCreate builds a new DecliningBackend. onGetCache points
// into kTuned, which lives for the whole process, so the pointer stays valid after the call
// returns.
class FakeRuntime : public MNN::Runtime {
 public:
  MNN::Backend* onCreate(const MNN::BackendConfig*) const override { return new DecliningBackend; }
  std::pair<const void*, size_t> onGetCache() override { return {kTuned.data(), kTuned.size()}; }
  bool onSetCache(const void* buffer, size_t size) override {
    // The bytes are copied out of the caller's buffer, so they can still be compared after the
    // interpreter that passed them is destroyed.
    gReceivedCache.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
    gCacheReceived = true;
    // Returning true reports that the cache was accepted.
    return true;
  }
};

class FakeRuntimeCreator : public MNN::RuntimeCreator {
 public:
  // Each call makes a new FakeRuntime, so every session on MNN_FORWARD_NN starts from the same
  // state; only the globals carry anything between them.
  MNN::Runtime* onCreate(const MNN::Backend::Info&) const override { return new FakeRuntime; }
};

class ApiEnvironment : public ::testing::Environment {
 public:
  // Runs once, before any test. Both registrations must be in place before the first createSession
  // that asks for MNN_FORWARD_NN.
  void SetUp() override {
    // As the engine does: 3-D convolutions reach the backends as they are.
    ASSERT_TRUE(MNN::setConv3DGeometryRegistration([] {}));
    // Static, so the registered creator lives until the process ends.
    static FakeRuntimeCreator creator;
    ASSERT_TRUE(MNN::MNNInsertExtraRuntimeCreator(MNN_FORWARD_NN, &creator));
  }
};
// Called during static initialisation so the environment is registered before the tests run;
// googletest takes ownership of it. The variable exists only to force the call.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ApiEnvironment);

// Batch 1, one channel, then the 24x32x20 extents named in the input fixture: 15360 floats.
const std::vector<int> kTinyShape = {1, 1, 24, 32, 20};

// Loads a fresh interpreter on each call, so no test sees another test's sessions or resizes.
InterpreterPtr tiny() { return loadModel(fixture("tiny_unet/tiny_unet_fp32.mnn")); }

TEST(HostTensor, OwnedStorageIsZeroedBorrowedIsNotFreed) {
  std::unique_ptr<MNN::Tensor> owned(MNN::Tensor::create<float>({2, 3, 5}, nullptr, MNN::Tensor::CAFFE));
  ASSERT_TRUE(owned);
  // A tensor given no storage allocates its own, and every element must read 0.
  for (int64_t i = 0; i < owned->elementSize(); ++i) EXPECT_EQ(owned->host<float>()[i], 0.0f);
  float storage[6] = {1, 2, 3, 4, 5, 6};
  {
    // Given a pointer, the tensor uses the caller's array as is: the address matches, and writes
    // through it land in storage.
    std::unique_ptr<MNN::Tensor> borrowed(MNN::Tensor::create<float>({1, 6}, storage, MNN::Tensor::CAFFE));
    ASSERT_TRUE(borrowed);
    EXPECT_EQ(borrowed->host<float>(), storage);
    borrowed->host<float>()[2] = 42.0f;
  }  // destroying the tensor leaves the caller's storage alone (the sanitizer build checks)
  EXPECT_EQ(storage[2], 42.0f);
  // A negative extent is refused with nullptr rather than producing a tensor of nonsense size.
  EXPECT_EQ(MNN::Tensor::create<float>({2, -1}, nullptr), nullptr);
}

TEST(HostTensor, SizesAre64Bit) {
  static float dummy;
  // 65536 * 65536 * 4 = 2^34 elements and 2^36 bytes; both overflow 32 bits. Borrowing &dummy
  // means nothing of that size is ever allocated; only the size arithmetic is tested.
  std::unique_ptr<MNN::Tensor> big(MNN::Tensor::create<float>({65536, 65536, 4}, &dummy, MNN::Tensor::CAFFE));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->elementSize(), int64_t(1) << 34);
  EXPECT_EQ(big->size(), int64_t(1) << 36);
  EXPECT_EQ(big->getDimensionType(), MNN::Tensor::CAFFE);
}

TEST(HostTensor, CopiesConvertLayoutAndHalf) {
  const std::vector<int> nchw = {2, 5, 3, 4};
  std::vector<float> values = randomValues(120, 4);
  // Rounding to sixty-fourths keeps every value exact through the half-precision step, so the
  // whole vector can be compared with EXPECT_EQ.
  for (auto& v : values) v = std::round(v * 512.0f) / 64.0f;  // exact in half precision
  std::unique_ptr<MNN::Tensor> a(MNN::Tensor::create<float>(nchw, values.data(), MNN::Tensor::CAFFE));
  std::unique_ptr<MNN::Tensor> nhwc(MNN::Tensor::create<float>({2, 3, 4, 5}, nullptr, MNN::Tensor::TENSORFLOW));
  std::unique_ptr<MNN::Tensor> c4(MNN::Tensor::create<float>(nchw, nullptr, MNN::Tensor::CAFFE_C4));
  std::unique_ptr<MNN::Tensor> half(MNN::Tensor::create(nchw, halide_type_t(halide_type_float, 16), nullptr, MNN::Tensor::CAFFE));
  std::unique_ptr<MNN::Tensor> back(MNN::Tensor::create<float>(nchw, nullptr, MNN::Tensor::CAFFE));
  // The chain CAFFE -> TENSORFLOW -> CAFFE_C4 -> half -> CAFFE converts layout or type at every
  // step. The final equality holds only if each conversion is exact.
  ASSERT_TRUE(nhwc->copyFromHostTensor(a.get()));
  // Element (n=1, c=3, h=2, w=1) sits channel-last in the TENSORFLOW tensor.
  EXPECT_EQ(nhwc->host<float>()[((1 * 3 + 2) * 4 + 1) * 5 + 3], values[((1 * 5 + 3) * 3 + 2) * 4 + 1]);
  ASSERT_TRUE(c4->copyFromHostTensor(nhwc.get()));
  // Channel 4 of a 5-channel tensor packed by four: second block, lane 0; lanes 1-3 are zero.
  EXPECT_EQ(c4->host<float>()[(((0 * 2 + 1) * 3 + 0) * 4 + 0) * 4 + 0], values[4 * 12]);
  // Lane 1 of block 1 would be channel 5, which does not exist, so the padding must be zero.
  EXPECT_EQ(c4->host<float>()[(((0 * 2 + 1) * 3 + 0) * 4 + 0) * 4 + 1], 0.0f);
  ASSERT_TRUE(half->copyFromHostTensor(c4.get()));
  ASSERT_TRUE(half->copyToHostTensor(back.get()));
  EXPECT_EQ(std::vector<float>(back->host<float>(), back->host<float>() + 120), values);

  std::unique_ptr<MNN::Tensor> wrongShape(MNN::Tensor::create<float>({2, 5, 4, 3}, nullptr, MNN::Tensor::CAFFE));
  std::unique_ptr<MNN::Tensor> wrongType(MNN::Tensor::create<int32_t>(nchw, nullptr, MNN::Tensor::CAFFE));
  // {2,5,4,3} has the same 120 elements as nchw but a different shape. The copy checks shape, not
  // just byte count.
  EXPECT_FALSE(wrongShape->copyFromHostTensor(a.get()));
  // Same shape but int32: a type mismatch is refused too.
  EXPECT_FALSE(wrongType->copyFromHostTensor(a.get()));
}

TEST(HalfConversion, RoundsToNearestEven) {
  using MNN::TensorUtils;
  EXPECT_EQ(TensorUtils::floatToHalf(1.0f), 0x3C00);
  EXPECT_EQ(TensorUtils::floatToHalf(0.7f), 0x399A);      // nearest, not truncated
  EXPECT_EQ(TensorUtils::floatToHalf(65504.0f), 0x7BFF);
  EXPECT_EQ(TensorUtils::floatToHalf(65520.0f), 0x7C00);  // rounds up to infinity
  EXPECT_EQ(TensorUtils::floatToHalf(-2.0f), 0xC000);
  EXPECT_EQ(TensorUtils::floatToHalf(5.9604645e-08f), 0x0001);  // smallest subnormal
  EXPECT_EQ(TensorUtils::halfToFloat(0x0001), 5.9604645e-08f);
  EXPECT_EQ(TensorUtils::halfToFloat(0xC000), -2.0f);
  // NaN never equals itself, so the check uses isnan. A NaN must stay NaN through the half round
  // trip.
  EXPECT_TRUE(std::isnan(TensorUtils::halfToFloat(TensorUtils::floatToHalf(NAN))));
}

TEST(SessionIo, NullNameGivesFirstInFileOrder) {
  NetBuilder b;
  b.input("x", {1, 2, 3});
  b.relu("r1", "x", "a", 0.0f);
  b.relu("r2", "x", "b", 0.0f);
  // Outputs are listed as b then a, against the order of the ReLUs, so the null-name lookup below
  // shows that it follows this list.
  const std::vector<uint8_t> model = b.finish({"b", "a"});
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  ASSERT_TRUE(net);
  MNN::Session* session = net->createSession(MNN::ScheduleConfig());
  ASSERT_NE(session, nullptr);
  // A null input name gives the first input, "x".
  EXPECT_EQ(net->getSessionInput(session, nullptr), net->getSessionInput(session, "x"));
  EXPECT_EQ(net->getSessionOutput(session, nullptr), net->getSessionOutput(session, "b"));
  EXPECT_NE(net->getSessionOutput(session, "a"), nullptr);
  EXPECT_EQ(net->getSessionInput(session, "nope"), nullptr);
  EXPECT_EQ(net->getSessionOutput(session, "x_missing"), nullptr);

  NetBuilder empty;
  // A model with no operators, inputs or outputs still loads and makes a session; null-name
  // lookups on it return nullptr.
  const std::vector<uint8_t> none = empty.finish();
  InterpreterPtr blank(MNN::Interpreter::createFromBuffer(none.data(), none.size()));
  ASSERT_TRUE(blank);
  MNN::Session* s2 = blank->createSession(MNN::ScheduleConfig());
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(blank->getSessionInput(s2, nullptr), nullptr);
  EXPECT_EQ(blank->getSessionOutput(s2, nullptr), nullptr);
}

TEST(SessionResize, StatusAndReasonThenRecovery) {
  InterpreterPtr net = tiny();
  ASSERT_TRUE(net);
  MNN::Session* session = net->createSession(MNN::ScheduleConfig());
  ASSERT_NE(session, nullptr);
  int status = 0;
  // Free extents not set yet: not ready, and a run fails cleanly.
  ASSERT_TRUE(net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status));
  // The model has free extents, so a fresh session is not ready, and runSession must fail with an
  // error.
  EXPECT_NE(status, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(net->runSession(session), MNN::NO_ERROR);
  MNN::Tensor* input = net->getSessionInput(session, nullptr);
  net->resizeTensor(input, {1, 1, 10, 10, 10});  // the skip connections do not line up
  net->resizeSession(session);
  // Both the failed run and the failed resize print to stderr, and the capture covers both.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("MNN: resize failed"));
  ASSERT_TRUE(net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status));
  EXPECT_NE(status, 0);
  // The reason names the operator type and the offending input.
  EXPECT_THAT(net->getResizeError(session), HasSubstr("(type 10 Concat): input 1 differs in extent"));
  // A failed resize is not final: a new shape followed by resizeSession brings the status back to
  // 0 and clears the reason.
  net->resizeTensor(input, {1, 1, 8, 8, 4});
  net->resizeSession(session);
  ASSERT_TRUE(net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(net->getResizeError(session), "");
  // One batch, 18 channels, and the input's 8x8x4 extents.
  EXPECT_EQ(net->getSessionOutput(session, nullptr)->shape(), (std::vector<int>{1, 18, 8, 8, 4}));
  float memory = 0, flops = 0;
  int backend = -1;
  EXPECT_TRUE(net->getSessionInfo(session, MNN::Interpreter::MEMORY, &memory));
  EXPECT_TRUE(net->getSessionInfo(session, MNN::Interpreter::FLOPS, &flops));
  EXPECT_TRUE(net->getSessionInfo(session, MNN::Interpreter::BACKENDS, &backend));
  EXPECT_GT(memory, 0.0f);
  EXPECT_GT(flops, 1.0f);
  // A default ScheduleConfig reports the CPU backend.
  EXPECT_EQ(backend, MNN_FORWARD_CPU);
  EXPECT_EQ(net->runSession(session), MNN::NO_ERROR);
}

// Between resizeTensor and resizeSession the input's storage still has its old size: a copy
// of the new size is refused rather than written past it.
TEST(SessionResize, CopyIntoAnInputNotYetReplannedIsRefused) {
  InterpreterPtr net = tiny();
  MNN::Session* session = net->createSession(MNN::ScheduleConfig());
  MNN::Tensor* input = net->getSessionInput(session, nullptr);
  net->resizeTensor(input, {1, 1, 8, 8, 4});
  net->resizeSession(session);
  net->resizeTensor(input, {1, 1, 16, 16, 8});
  std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>({1, 1, 16, 16, 8}, nullptr, MNN::Tensor::CAFFE));
  // The host tensor holds 16*16*8 = 2048 floats, but the input was planned for 8*8*4 = 256, so the
  // copy is refused.
  EXPECT_FALSE(input->copyFromHostTensor(host.get()));
  net->resizeSession(session);
  // Once resizeSession has replanned the storage, the same copy is accepted and the run succeeds.
  EXPECT_TRUE(input->copyFromHostTensor(host.get()));
  EXPECT_EQ(net->runSession(session), MNN::NO_ERROR);
}

TEST(SessionRun, CallbacksAroundEveryOperator) {
  InterpreterPtr net = tiny();
  ASSERT_TRUE(net);
  MNN::BackendConfig backend;
  MNN::Session* session = net->createSession(cpuConfig({2, true}, &backend));
  MNN::Tensor* input = net->getSessionInput(session, nullptr);
  net->resizeTensor(input, {1, 1, 8, 8, 4});
  net->resizeSession(session);
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> types, names;
  int befores = 0;
  bool otherThread = false;
  MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
    ++befores;
    // Recorded rather than asserted inside the callback; the session has two threads configured,
    // yet every callback must run on the calling thread.
    otherThread |= std::this_thread::get_id() != caller;
    // Returning false from before skips that operator, so after is never called for a ReLU.
    return info->type() != "ReLU";  // skip every ReLU
  };
  MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>& outputs, const MNN::OperatorInfo* info) {
    types.push_back(info->type());
    names.push_back(info->name());
    otherThread |= std::this_thread::get_id() != caller;
    EXPECT_FALSE(outputs.empty());
    return true;
  };
  ASSERT_EQ(net->runSessionWithCallBackInfo(session, before, after), MNN::NO_ERROR);
  EXPECT_FALSE(otherThread);
  EXPECT_EQ(std::count(types.begin(), types.end(), "Convolution3D"), 11);
  EXPECT_EQ(std::count(types.begin(), types.end(), "ConvTranspose3D"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "ReLU"), 0);
  // before runs for every operator and after only for those that ran. The gap of 10 is the 10
  // skipped ReLUs, the same 10 whose copies BackupBackend counts as 20.
  EXPECT_EQ(befores, static_cast<int>(types.size()) + 10);
  EXPECT_NE(std::find(names.begin(), names.end(), "/e0/c1/Conv_output_0"), names.end());

  int afters = 0;
  MNN::TensorCallBackWithInfo stop = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
    ++afters;
    return false;
  };
  // With no before callback every operator runs. An after callback returning false stops the run
  // after the first operator, giving CALL_BACK_STOP and exactly one call.
  EXPECT_EQ(net->runSessionWithCallBackInfo(session, nullptr, stop), MNN::CALL_BACK_STOP);
  EXPECT_EQ(afters, 1);
}

TEST(ForwardType, MissingRuntimeFallsBackToCpuWithOneNotice) {
  InterpreterPtr net = tiny();
  ASSERT_TRUE(net);
  MNN::ScheduleConfig config;
  config.type = MNN_FORWARD_OPENCL;
  // The GPU mode flags come with the request but do not stop the fallback.
  config.mode = MNN_GPU_TUNING_FAST | MNN_GPU_MEMORY_BUFFER;
  ::testing::internal::CaptureStdout();
  MNN::Session* session = net->createSession(config);
  const std::string notice = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(session, nullptr);
  // Exactly one line of notice, naming OpenCL, and the session runs on the CPU.
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1);
  EXPECT_THAT(notice, HasSubstr("OpenCL"));
  int backend = -1;
  net->getSessionInfo(session, MNN::Interpreter::BACKENDS, &backend);
  EXPECT_EQ(backend, MNN_FORWARD_CPU);
}

// The device stand-in declines ReLU: the backup CPU backend runs it between copies, and the
// scores are still right.
TEST(BackupBackend, DeclinedOperatorsRunOnTheCpu) {
  InterpreterPtr net = tiny();
  ASSERT_TRUE(net);
  MNN::ScheduleConfig config;
  config.type = MNN_FORWARD_NN;
  MNN::Session* session = net->createSession(config);
  ASSERT_NE(session, nullptr);
  MNN::Tensor* input = net->getSessionInput(session, nullptr);
  net->resizeTensor(input, kTinyShape);
  net->resizeSession(session);
  ASSERT_EQ(net->getResizeError(session), "");
  const std::vector<float> x = readFloats(fixture("tiny_unet/tiny_unet_in0_24x32x20.f32"));
  // create takes a non-const pointer. The tensor only borrows x, and copyFromHostTensor reads from
  // it.
  std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create<float>(kTinyShape, const_cast<float*>(x.data()), MNN::Tensor::CAFFE));
  ASSERT_TRUE(input->copyFromHostTensor(host.get()));
  std::vector<std::string> types;
  MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
    types.push_back(info->type());
    return true;
  };
  ASSERT_EQ(net->runSessionWithCallBackInfo(session, nullptr, after), MNN::NO_ERROR);
  EXPECT_EQ(std::count(types.begin(), types.end(), "Copy"), 20);  // into and out of each ReLU
  // The true argument asks for the output's contents on the host, not just its shape.
  std::unique_ptr<MNN::Tensor> out(MNN::Tensor::createHostTensorFromDevice(net->getSessionOutput(session, nullptr), true));
  ASSERT_TRUE(out);
  std::vector<float> scores(out->host<float>(), out->host<float>() + out->elementSize());
  // Allows 1e-3 against the stored reference scores for this input.
  EXPECT_LE(maxAbsDiff(scores, readFloats(fixture("tiny_unet/tiny_unet_out0_mnn.f32"))), 1e-3);
}

class CacheFile : public ::testing::Test {
 protected:
  // Each test gets a folder named by the random seed and the test's name, emptied first in case an
  // earlier run left it behind. The globals are reset because FakeRuntime state outlives each
  // test.
  void SetUp() override {
    mDir = std::filesystem::temp_directory_path() /
           ("zorp_mnn_cache_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directories(mDir);
    mPath = (mDir / "opencl-fp32.cache").string();
    gCacheReceived = false;
    gReceivedCache.clear();
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }

  // An interpreter with the cache file set, and a session on the stand-in device.
  MNN::Session* open(InterpreterPtr& net, MNNForwardType type = MNN_FORWARD_NN) {
    net = tiny();
    net->setCacheFile(mPath.c_str(), 128);
    net->setSessionMode(MNN::Interpreter::Session_Backend_Fix);
    MNN::ScheduleConfig config;
    config.type = type;
    return net->createSession(config);
  }
  // Counts every entry in the folder, so temporary files left after a write show up.
  size_t files() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(mDir), std::filesystem::directory_iterator()));
  }

  std::filesystem::path mDir;
  std::string mPath;
};

TEST_F(CacheFile, WrittenOnceAndHandedBackNextTime) {
  InterpreterPtr net;
  MNN::Session* session = open(net);
  ASSERT_NE(session, nullptr);
  // With no file yet, nothing is handed to the runtime.
  EXPECT_FALSE(gCacheReceived);  // no file yet, and no complaint about it
  EXPECT_EQ(net->updateCacheFile(session), MNN::NO_ERROR);
  EXPECT_TRUE(std::filesystem::exists(mPath));
  EXPECT_EQ(files(), 1u);  // no temporary left behind

  InterpreterPtr again;
  ASSERT_NE(open(again), nullptr);
  // The second session receives exactly what the first one's runtime reported.
  EXPECT_TRUE(gCacheReceived);
  EXPECT_EQ(std::string(gReceivedCache.begin(), gReceivedCache.end()), kTuned);
}

TEST_F(CacheFile, DamagedOrForeignFilesAreIgnored) {
  {
    InterpreterPtr net;
    ASSERT_NE(open(net), nullptr);
    // A null session is refused with INVALID_VALUE.
    EXPECT_EQ(net->updateCacheFile(nullptr), MNN::INVALID_VALUE);
  }
  InterpreterPtr writer;
  MNN::Session* session = open(writer);
  ASSERT_EQ(writer->updateCacheFile(session), MNN::NO_ERROR);
  std::vector<uint8_t> good = readBytes(mPath);

  // Three kinds of damage: the last 3 bytes cut off, bit 0x40 flipped in the second-to-last byte,
  // and 64 bytes of 0xAB. Each must be reported and none handed over.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged = {
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 3)},
      {"flipped", [&] { auto d = good; d[d.size() - 2] ^= 0x40; return d; }()},
      {"garbage", std::vector<uint8_t>(64, 0xAB)},
  };
  for (const auto& entry : damaged) {
    SCOPED_TRACE(entry.first);
    {
      std::ofstream out(mPath, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(entry.second.data()), static_cast<std::streamsize>(entry.second.size()));
    }
    // Reset on each pass, so every damaged file is judged on its own.
    gCacheReceived = false;
    ::testing::internal::CaptureStdout();
    InterpreterPtr net;
    ASSERT_NE(open(net), nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("ignoring tuning cache"));
    EXPECT_FALSE(gCacheReceived);
  }

  // A valid file made for another model is not handed over either.
  {
    std::ofstream out(mPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
  }
  InterpreterPtr other = loadModel(fixture("unet32/unet32_fp32.mnn"));
  ::testing::internal::CaptureStdout();
  // The mismatch is reported by setCacheFile itself, before any session exists.
  other->setCacheFile(mPath.c_str());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("another model"));
}

// The folds of an ensemble are one network with other weights: each finds what another tuned.
TEST_F(CacheFile, FoldsOfOneNetworkShareTheFile) {
  InterpreterPtr writer;
  MNN::Session* session = open(writer);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(writer->updateCacheFile(session), MNN::NO_ERROR);

  // One weight's lowest bit changed, in the middle of the file (all weights, past the key).
  std::vector<uint8_t> bytes = readBytes(fixture("tiny_unet/tiny_unet_fp32.mnn"));
  // Flips the lowest bit of the middle byte; for a 1000-byte file, that is byte 500.
  bytes[bytes.size() / 2] ^= 1;
  const std::string other_fold = (mDir / "fold_1.mnn").string();
  {
    std::ofstream out(other_fold, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  InterpreterPtr fold = loadModel(other_fold);
  ASSERT_TRUE(fold);
  ::testing::internal::CaptureStdout();
  fold->setCacheFile(mPath.c_str(), 128);
  // No message: the changed weights do not make the file count as another model's.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  MNN::ScheduleConfig config;
  config.type = MNN_FORWARD_NN;
  ASSERT_NE(fold->createSession(config), nullptr);
  // The fold's session receives the cache that the first interpreter wrote.
  EXPECT_TRUE(gCacheReceived);
}

// What stands under the file's name may be no file at all, or one far too large: it is passed
// over at once, without reading it (a pipe would block the reader for ever).
TEST_F(CacheFile, PipesAndOversizedFilesArePassedOverUnread) {
  // A named pipe under the cache's name: opening it to read would wait for a writer that never
  // comes.
  ASSERT_EQ(::mkfifo(mPath.c_str(), 0600), 0);
  {
    ::testing::internal::CaptureStdout();
    InterpreterPtr net;
    ASSERT_NE(open(net), nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("not a regular file"));
    EXPECT_FALSE(gCacheReceived);
  }
  std::filesystem::remove(mPath);

  // A header that claims 8 GiB, on a sparse file of that size.
  std::vector<uint8_t> header = {'M', 'N', 'N', 'T', 'U', 'N', 'E', '1', 1, 0, 0, 0, 0, 0, 0, 0};
  // The eight bytes are the little-endian 64-bit value 2^33.
  header.insert(header.end(), {0, 0, 0, 0, 2, 0, 0, 0});  // payload length 2^33
  header.resize(32, 0);
  {
    std::ofstream out(mPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }
  // The file is sparse, so it takes little disk space, though reading it would mean 8 GiB.
  std::filesystem::resize_file(mPath, 32 + (uint64_t(1) << 33));
  ::testing::internal::CaptureStdout();
  InterpreterPtr net;
  ASSERT_NE(open(net), nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("truncated or padded"));
  EXPECT_FALSE(gCacheReceived);
}

// The new file is written under a name no one can know beforehand: a link planted under a name
// derived from the process leads nowhere.
TEST_F(CacheFile, TheNewFileIsWrittenThroughNoPlantedLink) {
  const std::filesystem::path victim = mDir / "victim.txt";
  { std::ofstream(victim) << "keep"; }
  // The link is named from the process id, pointing at victim.txt. If the writer used that name,
  // it would write through into the victim.
  std::filesystem::create_symlink(victim, mPath + ".tmp" + std::to_string(::getpid()));
  InterpreterPtr net;
  MNN::Session* session = open(net);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(net->updateCacheFile(session), MNN::NO_ERROR);
  std::ifstream in(victim);
  // The victim keeps its contents, and the cache is a regular file, not a link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(mPath));
  // Masking with perms::all leaves only the permission bits: the file must be 0644.
  EXPECT_EQ(std::filesystem::status(mPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST_F(CacheFile, CpuSessionsWriteNothingAndBadFoldersFailCleanly) {
  InterpreterPtr net;
  MNN::Session* session = open(net, MNN_FORWARD_CPU);
  ASSERT_NE(session, nullptr);
  // A CPU session succeeds without writing a file.
  EXPECT_EQ(net->updateCacheFile(session), MNN::NO_ERROR);
  EXPECT_FALSE(std::filesystem::exists(mPath));

  InterpreterPtr device = tiny();
  const std::string missing = (mDir / "no-such-folder" / "x.cache").string();
  device->setCacheFile(missing.c_str());
  MNN::ScheduleConfig config;
  config.type = MNN_FORWARD_NN;
  MNN::Session* s2 = device->createSession(config);
  ::testing::internal::CaptureStdout();
  // A missing folder makes the write fail with an error code and a message.
  EXPECT_NE(device->updateCacheFile(s2), MNN::NO_ERROR);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("cannot write tuning cache"));
  // Nothing is left in the test folder, and the missing folder is not created.
  EXPECT_EQ(files(), 0u);
}

TEST(SessionModes, DeferredResizeWaitsForResizeSession) {
  NetBuilder b;
  b.input("x", {1, 2, 3});
  b.relu("r", "x", "y", 0.0f);
  const std::vector<uint8_t> model = b.finish({"y"});
  InterpreterPtr net(MNN::Interpreter::createFromBuffer(model.data(), model.size()));
  // In deferred mode, createSession does not plan the session, so the status stays nonzero until
  // resizeSession.
  net->setSessionMode(MNN::Interpreter::Session_Resize_Defer);
  MNN::Session* session = net->createSession(MNN::ScheduleConfig());
  int status = 0;
  net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
  EXPECT_NE(status, 0);
  net->resizeSession(session);
  net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(net->releaseSession(session));
  // A second release of the same session returns false.
  EXPECT_FALSE(net->releaseSession(session));
}

}  // namespace
