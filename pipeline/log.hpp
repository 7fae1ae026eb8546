#pragma once

#include <cstdarg>
#include <cstdint>

namespace zorp {

// Console lines: "[tag]" padded so that the message starts at a fixed column, then the message.
// log_info and log_progress print only while the verbose switch is on; log_hint and log_warn
// always print (their callers issue them only in verbose mode). Called on the thread of the
// MATLAB call only; none of them throws.
void set_verbose(bool on);
bool verbose_enabled();

void log_info(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_hint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_progress(const char* tag, int64_t done, int64_t total);
void log_line(const char* prefix, const char* fmt, va_list args);

}  // namespace zorp
