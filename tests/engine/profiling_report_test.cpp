/*
 * Checks the exact text of the two profiling reports. The per-phase summary of run_tile also
 * divides each total by the tile count. The per-operator-type table lists rows largest total
 * first; times are stored in microseconds and shown as totals in ms, averages in us and shares of
 * the grand total.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/profiling.hpp"

using zorp::OpProfileMap;
using zorp::PhaseTotals;

namespace {

TEST(PhaseReport, Format) {
  // A default PhaseTotals has zero tiles, and the per-tile column still prints 0.0.
  PhaseTotals none;
  EXPECT_EQ(zorp::format_phase_report(none),
            "\n[phase] run_tile breakdown over 0 tiles:\n"
            "  copyFromHostTensor (H->D):      0.0 ms  (   0.0 ms/tile)\n"
            "  runSession (GPU, synced) :      0.0 ms  (   0.0 ms/tile)\n"
            "  copyToHostTensor   (D->H):      0.0 ms  (   0.0 ms/tile)\n");
  PhaseTotals some;
  some.h2d_ms = 10.0;
  // With four tiles, 10.0 / 4 = 2.5 and 1234.5 / 4 = 308.625, which prints to one decimal as
  // 308.6.
  some.run_ms = 1234.5;
  some.d2h_ms = 2.0;
  some.tiles = 4;
  EXPECT_EQ(zorp::format_phase_report(some),
            "\n[phase] run_tile breakdown over 4 tiles:\n"
            "  copyFromHostTensor (H->D):     10.0 ms  (   2.5 ms/tile)\n"
            "  runSession (GPU, synced) :   1234.5 ms  ( 308.6 ms/tile)\n"
            "  copyToHostTensor   (D->H):      2.0 ms  (   0.5 ms/tile)\n");
}

TEST(OpProfileReport, RowsLargestFirst) {
  OpProfileMap stats;
  // Each entry is microseconds and a call count. 3000 us over 2 calls gives total 3.0 ms, avg 1500
  // us and 3000 of the 5000 us sum, so 60%.
  stats["Convolution3D"] = {3000.0, 2};
  stats["ReLU"] = {500.0, 5};
  stats["Concat"] = {1500.0, 1};
  EXPECT_EQ(zorp::format_op_profile_report(stats),
            "\n[op-profile] per-op-type GPU time (wait-bracketed)\n"
            "  Convolution3D                n=2     total=     3.0 ms  avg=  1500.0 us  pct= 60.0%\n"
            "  Concat                       n=1     total=     1.5 ms  avg=  1500.0 us  pct= 30.0%\n"
            "  ReLU                         n=5     total=     0.5 ms  avg=   100.0 us  pct= 10.0%\n"
            "  [op-profile total]: 5.0 ms\n");
}

TEST(OpProfileReport, EdgeCases) {
  // No operator reached the after-callback: header, no rows, zero total.
  EXPECT_EQ(zorp::format_op_profile_report({}),
            "\n[op-profile] per-op-type GPU time (wait-bracketed)\n  [op-profile total]: 0.0 ms\n");

  // Equal totals: both rows, in either order.
  OpProfileMap tie;
  tie["Scale"] = {200.0, 1};
  tie["LayerNorm"] = {200.0, 1};
  const std::string report = zorp::format_op_profile_report(tie);
  EXPECT_NE(report.find("  Scale                        n=1     total=     0.2 ms"), std::string::npos);
  EXPECT_NE(report.find("  LayerNorm                    n=1     total=     0.2 ms"), std::string::npos);

  // Under a microsecond in all: percentages against 1.0, not the sum; no calls: average over 1.
  OpProfileMap tiny;
  // The sum is 0.75 us here, so Shape's 0.5 shows 50% and Reshape's 0.25 shows 25%, while both
  // totals round to 0.0 ms.
  tiny["Reshape"] = {0.25, 0};
  tiny["Shape"] = {0.5, 1};
  EXPECT_EQ(zorp::format_op_profile_report(tiny),
            "\n[op-profile] per-op-type GPU time (wait-bracketed)\n"
            "  Shape                        n=1     total=     0.0 ms  avg=     0.5 us  pct= 50.0%\n"
            "  Reshape                      n=0     total=     0.0 ms  avg=     0.2 us  pct= 25.0%\n"
            "  [op-profile total]: 0.0 ms\n");
}

}  // namespace
