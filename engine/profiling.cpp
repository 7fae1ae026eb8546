/*
 * Collects process-wide inference timings when the profiling switch is on. Per-tile phase sums go
 * into one global PhaseTotals that callers reach through phase_totals(). Per-operator-type device
 * time is summed into a map by a before/after callback pair that share the start time. Each report
 * is registered with atexit at most once: the phase report on the first tile_profiling_on call
 * that finds the switch on, the operator report on the first op_profile_map call. At exit both
 * reports are formatted as text and written to standard error.
 */
#include "engine/profiling.hpp"

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace zorp {
namespace {

// -1 not read yet, 0 off, 1 on.
int32_t g_profile_switch = -1;
// Handed out by phase_totals() and printed by print_phase_report().
PhaseTotals g_phase;
// These two flags keep each exit report from being registered, and so printed, more than once.
bool g_phase_report_registered = false;
bool g_op_report_registered = false;

// The format attribute lets the compiler check the arguments against the format, as for printf.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  // Each call appends at most 511 characters; vsnprintf cuts longer output short.
  char line[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  out += line;
}

// atexit takes only argument-less functions, so these wrappers adapt the printers.
void phase_report_at_exit() { print_phase_report(); }
void op_profile_report_at_exit() { print_op_profile_report(); }

}  // namespace

bool tile_profiling_on() {
  // The variable is read only on the first call, so later changes to it are ignored. "1" or "10"
  // switch profiling on; "yes" or "0" switch it off.
  if (g_profile_switch < 0) {
    const char* value = std::getenv("ZORPIZE_OP_PROFILE");
    g_profile_switch = value != nullptr && value[0] == '1' ? 1 : 0;
  }
  // Registration happens only when profiling is on, so a run with it off prints no phase report.
  if (g_profile_switch == 1 && !g_phase_report_registered) {
    std::atexit(phase_report_at_exit);
    g_phase_report_registered = true;
  }
  return g_profile_switch == 1;
}

PhaseTotals& phase_totals() { return g_phase; }

OpProfileMap& op_profile_map() {
  // Created at the first profiled run; its release runs at exit after the report below.
  static OpProfileMap stats;
  if (!g_op_report_registered) {
    std::atexit(op_profile_report_at_exit);
    g_op_report_registered = true;
  }
  return stats;
}

bool op_profile_before(const std::vector<MNN::Tensor*>& /*tensors*/, const MNN::OperatorInfo* /*info*/,
                       ProfileClock::time_point& began) {
  began = ProfileClock::now();
  return true;
}

bool op_profile_after(const std::vector<MNN::Tensor*>& tensors, const MNN::OperatorInfo* info,
                      const ProfileClock::time_point& began) {
  // The blocking read-map wait makes the operator's queued device work finish before the clock
  // stops. Without it, the time would cover mostly enqueueing.
  if (!tensors.empty() && tensors[0] != nullptr) tensors[0]->wait(MNN::Tensor::MAP_TENSOR_READ, true);
  const auto now = ProfileClock::now();
  // Operators without info are summed under the empty-string key.
  OpProfileStat& stat = op_profile_map()[info != nullptr ? info->type() : std::string()];
  // Nanoseconds become microseconds, e.g. 2,500,000 ns adds 2500.0 us.
  stat.total_us +=
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - began).count()) / 1000.0;
  stat.calls += 1;
  return true;
}

std::string format_phase_report(const PhaseTotals& t) {
  // With no tiles, the divisor is clamped to 1 so the per-tile columns are printed as the totals
  // (zeros) rather than dividing by zero.
  const double n = static_cast<double>(std::max(t.tiles, int32_t{1}));
  std::string out;
  appendf(out,
          "\n[phase] run_tile breakdown over %ld tiles:\n"
          "  copyFromHostTensor (H->D): %8.1f ms  (%6.1f ms/tile)\n"
          "  runSession (GPU, synced) : %8.1f ms  (%6.1f ms/tile)\n"
          "  copyToHostTensor   (D->H): %8.1f ms  (%6.1f ms/tile)\n",
          static_cast<long>(t.tiles), t.h2d_ms, t.h2d_ms / n, t.run_ms, t.run_ms / n, t.d2h_ms, t.d2h_ms / n);
  return out;
}

std::string format_op_profile_report(const OpProfileMap& stats) {
  std::vector<std::tuple<std::string, double, int32_t>> rows;
  rows.reserve(stats.size());
  double sum = 0.0;
  for (const auto& [type, stat] : stats) {
    rows.emplace_back(type, stat.total_us, stat.calls);
    sum += stat.total_us;
  }
  // Sorted by total time, largest first; std::sort is not stable, so the order of equal totals is
  // unspecified.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return std::get<1>(a) > std::get<1>(b); });
  std::string out = "\n[op-profile] per-op-type GPU time (wait-bracketed)\n";
  for (const auto& [type, total_us, calls] : rows) {
    // avg clamps calls to at least 1, and pct clamps the sum to at least 1 us, so an all-zero map
    // prints zeros. Example: 3000 us of a 12000 us sum gives pct=25.0.
    appendf(out, "  %-28s n=%-5ld total=%8.1f ms  avg=%8.1f us  pct=%5.1f%%\n", type.c_str(),
            static_cast<long>(calls), total_us / 1000.0,
            total_us / static_cast<double>(std::max(calls, int32_t{1})),
            total_us * 100.0 / std::max(sum, 1.0));
  }
  appendf(out, "  [op-profile total]: %.1f ms\n", sum / 1000.0);
  return out;
}

void print_phase_report() { std::fputs(format_phase_report(g_phase).c_str(), stderr); }

void print_op_profile_report() { std::fputs(format_op_profile_report(op_profile_map()).c_str(), stderr); }

}  // namespace zorp
