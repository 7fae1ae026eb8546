#pragma once

// Opt-in measurement of where inference time goes, summed over the whole process: per tile the
// copy in, the session run (synchronised with the device) and the copy out; per operator type
// the device time of every operator. Switched on by ZORPIZE_OP_PROFILE beginning with "1", read
// once at the first tile of the process; the sums are printed to standard error at exit.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MNN {
class Tensor;
class OperatorInfo;
}  // namespace MNN

namespace zorp {

struct PhaseTotals {
  double h2d_ms = 0.0;
  double run_ms = 0.0;
  double d2h_ms = 0.0;
  int32_t tiles = 0;
};

struct OpProfileStat {
  double total_us = 0.0;
  int32_t calls = 0;
};

using OpProfileMap = std::map<std::string, OpProfileStat>;
using ProfileClock = std::chrono::steady_clock;

// Whether per-tile profiling is on. The first call of the process reads ZORPIZE_OP_PROFILE;
// while it is on, the phase report is registered at exit (once).
bool tile_profiling_on();

// The process-wide per-tile sums.
PhaseTotals& phase_totals();

// The per-operator sums, created at the first use (its release registered at exit then), and
// the per-operator report registered at exit right after (once).
OpProfileMap& op_profile_map();

// The per-operator callbacks of one profiled run share the time at which the current operator
// began.
bool op_profile_before(const std::vector<MNN::Tensor*>& tensors, const MNN::OperatorInfo* info,
                       ProfileClock::time_point& began);
bool op_profile_after(const std::vector<MNN::Tensor*>& tensors, const MNN::OperatorInfo* info,
                      const ProfileClock::time_point& began);

// The two exit reports as text, and their printers (one write to standard error each).
std::string format_phase_report(const PhaseTotals& totals);
std::string format_op_profile_report(const OpProfileMap& stats);
void print_phase_report();
void print_op_profile_report();

// Milliseconds between two steady-clock times.
inline double elapsed_ms(ProfileClock::time_point from, ProfileClock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

}  // namespace zorp
