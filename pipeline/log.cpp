#include "pipeline/log.hpp"

#include <cstdio>
#include <cstring>

#include "pipeline/console.hpp"

namespace zorp {
namespace {

bool g_verbose = false;

// "[tag]" followed by enough blanks to bring the message to the twelfth column for tags of up
// to eight characters, and by a single blank for longer ones.
void make_prefix(char (&prefix)[96], const char* tag) {
  int pad = 8 - static_cast<int>(std::strlen(tag));
  if (pad < 0) pad = 0;
  std::snprintf(prefix, sizeof prefix, "[%s]%*s ", tag, pad, "");
}

}  // namespace

void set_verbose(bool on) { g_verbose = on; }
bool verbose_enabled() { return g_verbose; }

void log_line(const char* prefix, const char* fmt, va_list args) {
  char message[4096];
  std::vsnprintf(message, sizeof message, fmt, args);
  char line[4160];
  std::snprintf(line, sizeof line, "%s%s\n", prefix, message);
  console_print(line);
}

void log_info(const char* tag, const char* fmt, ...) {
  if (!g_verbose) return;
  char prefix[96];
  make_prefix(prefix, tag);
  va_list args;
  va_start(args, fmt);
  log_line(prefix, fmt, args);
  va_end(args);
}

void log_hint(const char* fmt, ...) {
  char prefix[96];
  make_prefix(prefix, "hint");
  va_list args;
  va_start(args, fmt);
  log_line(prefix, fmt, args);
  va_end(args);
}

void log_warn(const char* fmt, ...) {
  char prefix[96];
  make_prefix(prefix, "warn");
  va_list args;
  va_start(args, fmt);
  log_line(prefix, fmt, args);
  va_end(args);
}

void log_progress(const char* tag, int64_t done, int64_t total) {
  if (!g_verbose || total <= 0) return;
  char prefix[96];
  make_prefix(prefix, tag);
  // The cell count is the truncated quotient, clamped, so a done count beyond the total fills
  // the bar and a negative one leaves it empty. The product is widened so it cannot overflow.
  __extension__ typedef __int128 wide;
  wide q = static_cast<wide>(done) * 20 / total;
  if (q < 0) q = 0;
  if (q > 20) q = 20;
  const int cells = static_cast<int>(q);
  char bar[21];
  for (int i = 0; i < 20; ++i) bar[i] = i < cells ? '#' : '-';
  bar[20] = '\0';
  const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  char line[256];
  std::snprintf(line, sizeof line, "%s[%s] %lld/%lld (%.0f%%)\n", prefix, bar,
                static_cast<long long>(done), static_cast<long long>(total), percent);
  console_print(line);
}

}  // namespace zorp
