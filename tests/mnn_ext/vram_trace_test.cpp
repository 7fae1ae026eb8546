// The device-buffer trace line by line: its switch is read at the first acquisition of the
// process, so this program turns it on before any.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "mnn/core/TensorUtils.hpp"
#include "mnn_ext/VramTrace.hpp"

namespace {

class TraceOn : public ::testing::Environment {
 public:
  void SetUp() override { setenv("MNN_VRAM_TRACK", "1", 1); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TraceOn);

std::string traceOf(const MNN::Tensor* t, int storage, uint64_t bytes, bool bufferMode) {
  ::testing::internal::CaptureStderr();
  MNN::traceVramAcquisition(t, storage, bytes, bufferMode);
  return ::testing::internal::GetCapturedStderr();
}

TEST(VramTraceTest, OneLinePerRequestInBufferMemory) {
  auto t = std::make_unique<MNN::Tensor>(0, MNN::Tensor::CAFFE);
  MNN::TensorUtils::setShape(t.get(), {1, 5, 2, 3});
  t->describe()->dimensionFormat = MNN::MNN_DATA_FORMAT_NC4HW4;
  t->describe()->memoryType = MNN::Tensor::InsideDescribe::MEMORY_BACKEND;
  t->describe()->usage = MNN::Tensor::InsideDescribe::OUTPUT;
  EXPECT_EQ(traceOf(t.get(), 1, 192, true), "[VRAM] alloc        192 B  DYN      usage=2 memType=0 fmt=2 dim=4 shape=(1,5,2,3)\n");
  const struct {
    int storage;
    const char* tag;
  } tags[] = {{0, "STATIC  "}, {1, "DYN     "}, {2, "DYN_SEP "}, {3, "DYN_EXEC"}, {7, "?       "}, {-1, "?       "}};
  for (const auto& c : tags) {
    EXPECT_EQ(traceOf(t.get(), c.storage, 8, true).substr(0, 35), std::string("[VRAM] alloc          8 B  ") + c.tag);
  }
  // Wider than ten digits: printed whole (a 64-bit count, never rounded through a float).
  EXPECT_EQ(traceOf(t.get(), 0, 123456789012345ULL, true).substr(0, 31), "[VRAM] alloc 123456789012345 B ");
  EXPECT_EQ(traceOf(t.get(), 0, 16777217ULL, true).substr(0, 25), "[VRAM] alloc   16777217 B");
  // No dimensions: an empty shape.
  auto scalar = std::make_unique<MNN::Tensor>(0, MNN::Tensor::CAFFE);
  EXPECT_EQ(traceOf(scalar.get(), 0, 4, true), "[VRAM] alloc          4 B  STATIC   usage=0 memType=1 fmt=0 dim=0 shape=()\n");
  // Image memory: nothing.
  EXPECT_EQ(traceOf(t.get(), 1, 192, false), "");
}

}  // namespace
