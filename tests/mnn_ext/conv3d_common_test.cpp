// Host helpers shared by the native 3-D convolution executions: half truncation, the packed
// weight layout, the timing report, the diagnostic switches and the opt kernel's launch shape.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mnn_ext/Conv3DBufCommon.hpp"

namespace {

using MNN::Conv3DPackShape;

// Each row pairs a float with the exact 16-bit pattern that truncateToHalf must return. The rows
// cover sign, the largest finite value, values just under and at the overflow point, values below
// the smallest normal that flush to a signed zero, zeros, the smallest float subnormal, infinities
// and NaN. NaN is expected to give the same bits as positive infinity.
TEST(Conv3DCommon, TruncateToHalfBitTable) {
  const struct {
    float value;
    uint16_t bits;
  } table[] = {
      {0.7f, 0x3999},     // truncated, not the nearest half 0x399A
      {-0.7f, 0xB999},
      {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},
      {65535.0f, 0x7BFF},  // below 65536 stays finite
      {65536.0f, 0x7C00},
      {1e-5f, 0x0000},     // below 2^-14: no half subnormals
      {-1e-5f, 0x8000},
      {0.00006103515625f, 0x0400},  // 2^-14, the smallest normal half
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {std::numeric_limits<float>::denorm_min(), 0x0000},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7C00},
  };
  // Streaming the input value makes a failing row name its own input.
  for (const auto& row : table) {
    EXPECT_EQ(MNN::truncateToHalf(row.value), row.bits) << row.value;
  }
}

// Source values 1, 2, 3, ... so that every packed element names its source element.
std::vector<float> counting(size_t n) {
  std::vector<float> v(n);
  // Counting from 1 rather than 0 keeps every real source value nonzero, so a zero in the packed
  // output can only be padding.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

// Cout 5 and Cin 3 are not multiples of 4. Both the output lane padding (Cout4 = 2) and the input
// lane padding (Cin4 = 1) are therefore exercised, for each of the two source orders.
TEST(Conv3DCommon, PackedLayoutFromBothSourceOrders) {
  const Conv3DPackShape shape{5, 3, 2, 1, 3};  // Cout 5, Cin 3, kernel 2x1x3
  // 2 * 1 * 3 kernel taps.
  const int taps = 6;
  const std::vector<float> source = counting(static_cast<size_t>(shape.cout) * shape.cin * taps);
  for (bool transposed : {false, true}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(MNN::packConv3DWeights(source.data(), shape, transposed, false, &bytes));
    // 2 output blocks * 6 taps * 1 input block * 16 lanes * 4 bytes = 768 bytes.
    ASSERT_EQ(bytes.size(), 2u * taps * 1 * 16 * sizeof(float));  // Cout4 2, Cin4 1
    std::vector<float> packed(bytes.size() / 4);
    std::memcpy(packed.data(), bytes.data(), bytes.size());
    // Walk the packed layout [Cout4][kd][kh][kw][Cin4][4 in][4 out] and name each element.
    size_t i = 0;
    // There is no Cin4 loop because Cin4 is 1 here. Walking ob, tap, lane_in and lane_out in this
    // nesting visits the buffer in storage order, so i is simply the running element index.
    for (int ob = 0; ob < 2; ++ob) {
      for (int tap = 0; tap < taps; ++tap) {
        for (int lane_in = 0; lane_in < 4; ++lane_in) {
          for (int lane_out = 0; lane_out < 4; ++lane_out, ++i) {
            const int oc = ob * 4 + lane_out;
            const int ic = lane_in;
            float want = 0.0f;
            // Lanes past the real channel counts must be exact zeros. For example, ob 1 with
            // lane_out 1 gives oc 5, which is not below Cout 5.
            if (oc < shape.cout && ic < shape.cin) {
              // The transposed source is [Cin][Cout][taps] and the plain one is [Cout][Cin][taps].
              // For example, plain oc 2, ic 1, tap 4 gives (2*3+1)*6+4 = 46, whose value is 47.
              const size_t src = transposed ? (static_cast<size_t>(ic) * shape.cout + oc) * taps + tap
                                            : (static_cast<size_t>(oc) * shape.cin + ic) * taps + tap;
              want = source[src];
            }
            // ASSERT stops at the first wrong element, so one layout error does not flood the log.
            ASSERT_EQ(packed[i], want) << "transposed " << transposed << " element " << i;
          }
        }
      }
    }
  }
}

// With one channel each way and a single tap, the packed weights still occupy one full 4x4 lane
// block: 16 halves, or 32 bytes.
TEST(Conv3DCommon, HalfPackingAndBias) {
  const Conv3DPackShape shape{1, 1, 1, 1, 1};
  const float w = 0.7f;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(MNN::packConv3DWeights(&w, shape, false, true, &bytes));
  ASSERT_EQ(bytes.size(), 16u * 2u);
  uint16_t first = 0;
  std::memcpy(&first, bytes.data(), 2);
  // This matches the truncated pattern for 0.7f in the bit table, so weight packing goes through
  // the same truncation.
  EXPECT_EQ(first, 0x3999);
  // All 15 padding halves must be zero bytes.
  for (size_t b = 2; b < bytes.size(); ++b) EXPECT_EQ(bytes[b], 0) << b;

  // Five bias values round up to two blocks of 4. At 2 bytes per half that gives 16 bytes, with
  // the last three slots zero.
  const float bias[5] = {1, 2, 3, 4, -0.7f};
  ASSERT_TRUE(MNN::packConv3DBias(bias, 5, true, &bytes));
  ASSERT_EQ(bytes.size(), 8u * 2u);
  std::vector<uint16_t> halves(8);
  std::memcpy(halves.data(), bytes.data(), bytes.size());
  EXPECT_EQ(halves, (std::vector<uint16_t>{0x3C00, 0x4000, 0x4200, 0x4400, 0xB999, 0, 0, 0}));

  // A null bias with 6 channels packs to 8 float zeros, or 32 bytes. The call replaces the earlier
  // contents of bytes rather than appending to them.
  ASSERT_TRUE(MNN::packConv3DBias(nullptr, 6, false, &bytes));
  EXPECT_EQ(bytes, std::vector<uint8_t>(8 * 4, 0));
}

TEST(Conv3DCommon, WeightsBeyondThe32BitIndexAreRefused) {
  // 2^31 packed elements: Cout4 2^10, K 2^10 * 2, Cin4 1, 16 lanes... exactly 2^31 is refused.
  const Conv3DPackShape big{4 * 1024, 4, 1024, 8, 16};
  // Cout 4096 gives Cout4 1024 and Cin 4 gives Cin4 1. With 1024*8*16 taps and 16 lanes, 1024 *
  // 131072 * 16 is exactly 2^31, so the count is reported as -1.
  EXPECT_EQ(MNN::packedWeightElements(big), -1);
  const Conv3DPackShape justBelow{4 * 1024, 4, 1024, 8, 15};
  // Shrinking the last kernel extent to 15 gives 1024*1024*8*15*16 = 2013265920, which is below
  // 2^31 and is returned as is.
  EXPECT_EQ(MNN::packedWeightElements(justBelow), int64_t{1024} * 1024 * 8 * 15 * 16);
  // Starting non-empty shows that a refused pack clears its output rather than leaving stale
  // bytes.
  std::vector<uint8_t> bytes{1};
  const float w = 1.0f;
  EXPECT_FALSE(MNN::packConv3DWeights(&w, big, false, false, &bytes));
  EXPECT_TRUE(bytes.empty());
  // A zero output channel count is refused with -1 as well.
  EXPECT_EQ(MNN::packedWeightElements(Conv3DPackShape{0, 1, 1, 1, 1}), -1);
}

// open_memstream collects what writeTimingReport writes into a growing heap buffer. fclose flushes
// it and sets text and size, and the buffer is freed after it is copied into the string.
std::string report(const MNN::TimingTable& table, const char* name) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  MNN::writeTimingReport(f, table, name);
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

TEST(Conv3DCommon, TimingReportLargestTotalFirst) {
  MNN::TimingTable table;
  // 6000 us over 3 calls prints as 6.0 ms, an average of 2000 us, and 40% of the 15000 us total.
  // The 9000 us row has the larger total, so it is printed first at 60%.
  table[MNN::TimingKey{8, 16, 4, 6, 8, 1, 1, 1}] = MNN::TimingStat{6000.0, 3};
  table[MNN::TimingKey{16, 32, 2, 3, 8, 2, 2, 1}] = MNN::TimingStat{9000.0, 1};
  EXPECT_EQ(report(table, "Conv3D"),
            "\n[Conv3D::timing] shape (Cin,Cout,Dout,Hout,Wout,sd,sh,sw)  n_calls  total_ms  avg_us\n"
            "  Cin=16   Cout=32   D=2   H=3   W=8   s=(2,2,1)  n=1    total=    9.0 ms avg=9000.0 us  pct= 60.0%\n"
            "  Cin=8    Cout=16   D=4   H=6   W=8   s=(1,1,1)  n=3    total=    6.0 ms avg=2000.0 us  pct= 40.0%\n"
            "  [Conv3D total]: 15.0 ms across 2 shapes\n");

  MNN::TimingTable single;
  // 5000 us over 3 calls averages 1666.7 us, and a single row is 100% of the total.
  single[MNN::TimingKey{8, 8, 8, 8, 8, 2, 2, 2}] = MNN::TimingStat{5000.0, 3};
  const std::string one = report(single, "Deconv3D");
  EXPECT_NE(one.find("[Deconv3D::timing]"), std::string::npos);
  EXPECT_NE(one.find("n=3    total=    5.0 ms avg=1666.7 us  pct=100.0%"), std::string::npos) << one;
  EXPECT_NE(one.find("  [Deconv3D total]: 5.0 ms across 1 shapes\n"), std::string::npos) << one;

  // Runs too short to measure: no division by a zero total.
  MNN::TimingTable zero;
  // A zero total with nonzero calls must print an average of 0 and 0% rather than dividing by
  // zero.
  zero[MNN::TimingKey{1, 1, 1, 1, 1, 1, 1, 1}] = MNN::TimingStat{0.0, 2};
  EXPECT_NE(report(zero, "Conv3D").find("avg=   0.0 us  pct=  0.0%"), std::string::npos) << report(zero, "Conv3D");
}

TEST(Conv3DCommon, SortTimingRowsAndKeyOrder) {
  std::vector<MNN::TimingRow> rows = {
      {MNN::TimingKey{1, 0, 0, 0, 0, 0, 0, 0}, {1.0, 1}},
      {MNN::TimingKey{2, 0, 0, 0, 0, 0, 0, 0}, {30.0, 1}},
      {MNN::TimingKey{3, 0, 0, 0, 0, 0, 0, 0}, {20.0, 1}},
  };
  // Rows sort by total time in descending order: 30, 20, 1 gives Cin 2, 3, 1.
  MNN::sortTimingRows(rows);
  EXPECT_EQ(rows[0].first.Cin, 2);
  EXPECT_EQ(rows[1].first.Cin, 3);
  EXPECT_EQ(rows[2].first.Cin, 1);
  // Lexicographic, Cin first, stride width last.
  EXPECT_TRUE((MNN::TimingKey{1, 9, 9, 9, 9, 9, 9, 9} < MNN::TimingKey{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE((MNN::TimingKey{1, 1, 1, 1, 1, 1, 1, 1} < MNN::TimingKey{1, 1, 1, 1, 1, 1, 1, 2}));
  // Equal keys compare as not less, so the order is strict, as std::map needs.
  EXPECT_FALSE((MNN::TimingKey{1, 1, 1, 1, 1, 1, 1, 2} < MNN::TimingKey{1, 1, 1, 1, 1, 1, 1, 2}));
}

// Only a leading '1' turns a switch on: "1x" and "10" are on, while "true", a leading space, empty
// and unset are off.
TEST(Conv3DCommon, SwitchesReadOnceByFirstCharacter) {
  const char* name = "ZORP_TEST_CONV3D_SWITCH";
  const struct {
    const char* value;
    bool on;
  } table[] = {{"1", true}, {"10", true}, {"1x", true}, {"0", false}, {"true", false}, {"", false}, {" 1", false},
               {nullptr, false}};
  for (const auto& row : table) {
    if (row.value) {
      setenv(name, row.value, 1);
    } else {
      unsetenv(name);
    }
    // Minus one marks the cache as not yet read. The first call fills it from the environment, and
    // every later call returns the cached value.
    int cache = -1;
    EXPECT_EQ(MNN::readSwitchOnce(&cache, name), row.on) << (row.value ? row.value : "(unset)");
    // Flipping the variable after the first read checks that the cached answer is kept.
    setenv(name, row.on ? "0" : "1", 1);  // later changes are not seen
    EXPECT_EQ(MNN::readSwitchOnce(&cache, name), row.on);
  }
  // Unsetting keeps the variable from leaking into later tests in the same process.
  unsetenv(name);
}

TEST(Conv3DCommon, OptVariantByOutputVolume) {
  // The variant is 0 at 65536 output voxels or more, 1 from 8192 to 65535, and 2 below 8192. The
  // first value, 737280, lies well inside variant 0.
  EXPECT_EQ(MNN::chooseOptVariant(737280), 0);
  EXPECT_EQ(MNN::chooseOptVariant(65536), 0);
  EXPECT_EQ(MNN::chooseOptVariant(65535), 1);
  EXPECT_EQ(MNN::chooseOptVariant(8192), 1);
  EXPECT_EQ(MNN::chooseOptVariant(8191), 2);
  EXPECT_EQ(MNN::chooseOptVariant(1), 2);
}

// Each row gives a variant's own local size, a work-group limit and per-dimension limits, and the
// exact local size expected after fitting.
TEST(Conv3DCommon, OptLocalSizeFitsTheDevice) {
  using L = std::array<uint32_t, 3>;
  const L roomy{1024, 1024, 1024};
  const struct {
    int variant;
    uint32_t maxGroup;
    L maxItems;
    L want;
  } table[] = {
      {0, 1024, roomy, {16, 1, 8}},  // fits as it stands
      {0, 64, roomy, {16, 1, 4}},
      {2, 16, roomy, {8, 2, 1}},     // the third size alone cannot make it fit
      {0, 8, roomy, {8, 1, 1}},
      {1, 1, roomy, {1, 1, 1}},
      {0, 1024, {8, 8, 2}, {8, 1, 2}},  // per-dimension limits
      {2, 256, {4, 1, 1}, {4, 1, 1}},
  };
  for (const auto& row : table) {
    // The start is the variant's table entry, so a change to kOptVariants shows up here.
    const L got = MNN::fitOptLocalSize(MNN::kOptVariants[row.variant].local, row.maxGroup, row.maxItems);
    EXPECT_EQ(got, row.want) << "variant " << row.variant << " max " << row.maxGroup;
    // Whatever the fitted shape, its product must stay within the device's work-group limit.
    EXPECT_LE(uint64_t{got[0]} * got[1] * got[2], row.maxGroup);
  }
}

}  // namespace
