// Loading the system zlib with dlopen and inflating bit ranges through it.
#include "gzipmt/system_zlib.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zorp {

#if defined(__LP64__)
// The layout check runs only on LP64 targets, where unsigned long and pointers are 8 bytes, so the
// record's size is fixed there.
static_assert(sizeof(ZlibStream) == 112, "zlib's stream record is 112 bytes on 64-bit Linux");
#endif

namespace {

// zlib's own codes: Z_OK, Z_STREAM_END and Z_BUF_ERROR, and the flush mode Z_BLOCK, which makes
// inflate return at each deflate block boundary.
constexpr int kZOk = 0;
constexpr int kZStreamEnd = 1;
constexpr int kZBufError = -5;
constexpr int kZBlock = 5;
// Negative window bits ask zlib for raw deflate with a 32 KiB window and no zlib or gzip header.
constexpr int kRawWindowBits = -15;
// Each input and output span is capped at 1 GiB so it fits zlib's unsigned int counters.
constexpr uint64_t kMaxSpan = uint64_t{1} << 30;
constexpr uint64_t kWindow = 32768;
constexpr uint64_t kGrowStep = 65536;

// Any non-empty value other than "0" selects the built-in engine: "1" or "yes" do, "0" and "" do
// not.
bool no_libz_requested() {
  const char* value = std::getenv("KIRV_NO_LIBZ");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// A missing symbol is appended to a comma-separated list and leaves the slot null, so every gap is
// reported together rather than only the first.
template <typename Fn>
void resolve(void* module, const char* name, Fn& slot, std::string& missing) {
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return;
  }
  slot = reinterpret_cast<Fn>(symbol);
}

std::once_flag g_load_once;

}  // namespace

SystemZlib& system_zlib() {
  static SystemZlib record;
  return record;
}

// Runs at most once, under g_load_once. It tries the versioned soname first, and leaves loaded
// false with failure_message set at the first check that fails.
void load_system_zlib() {
  SystemZlib& z = system_zlib();
  for (const char* name : {"libz.so.1", "libz.so"}) {
    z.module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (z.module != nullptr) break;
  }
  if (z.module == nullptr) {
    z.failure_message = "no system zlib";
    return;
  }
  std::string missing;
  resolve(z.module, "zlibVersion", z.zlibVersion, missing);
  resolve(z.module, "deflateInit2_", z.deflateInit2_, missing);
  resolve(z.module, "deflate", z.deflate, missing);
  resolve(z.module, "deflateEnd", z.deflateEnd, missing);
  resolve(z.module, "deflateReset", z.deflateReset, missing);
  resolve(z.module, "deflateBound", z.deflateBound, missing);
  resolve(z.module, "inflateInit2_", z.inflateInit2_, missing);
  resolve(z.module, "inflate", z.inflate, missing);
  resolve(z.module, "inflateEnd", z.inflateEnd, missing);
  resolve(z.module, "inflateSetDictionary", z.inflateSetDictionary, missing);
  resolve(z.module, "inflatePrime", z.inflatePrime, missing);
  if (!missing.empty()) {
    z.failure_message = "the system zlib lacks " + missing;
    return;
  }
  const char* version = z.zlibVersion();
  // Only the first character is checked, so any 1.x release passes and a null version string is
  // refused.
  if (version == nullptr || version[0] != '1') {
    z.failure_message = std::string("system zlib version ") + (version ? version : "?") + " is not 1.x";
    return;
  }
  // One trial initialisation: a library that loads but rejects this build's stream record (or
  // cannot initialise at all) is not used, rather than failing every decode.
  ZlibStream trial{};
  if (z.inflateInit2_(&trial, kRawWindowBits, version, static_cast<int>(sizeof(ZlibStream))) != kZOk) {
    z.failure_message = std::string("system zlib ") + version + " cannot initialise a stream";
    return;
  }
  z.inflateEnd(&trial);
  z.version = version;
  z.loaded = true;
}

InflateEngine choose_inflate_engine(InflateEngine requested) {
  if (requested == kEngineBuiltin) return kEngineBuiltin;
  if (no_libz_requested()) return kEngineBuiltin;
  std::call_once(g_load_once, load_system_zlib);
  return system_zlib().loaded ? kEngineSystemZlib : kEngineBuiltin;
}

namespace {

RangeResult run_zlib_range(const SystemZlib& z, ZlibStream& stream, const uint8_t* data,
                           uint64_t length, uint64_t start_bit, uint64_t limit_bit, ByteSink& sink) {
  RangeResult result;  // failed at 0
  uint64_t pos = start_bit / 8;
  if (pos > length) return result;
  // History is at most the 32 KiB window and never reaches below history_floor, so earlier bytes
  // are not offered to back-references.
  const uint64_t history = std::min(sink.size - sink.history_floor, kWindow);
  if (history > 0 &&
      z.inflateSetDictionary(&stream, sink.data + sink.size - history, static_cast<unsigned int>(history)) != kZOk) {
    return result;
  }
  // Example: start_bit 19 gives byte 2 and skip 3, so that byte's top 5 bits are primed into zlib
  // and whole bytes resume at byte 3.
  const int skip = static_cast<int>(start_bit % 8);
  if (skip != 0) {
    if (pos >= length) return result;
    if (z.inflatePrime(&stream, 8 - skip, data[pos] >> skip) != kZOk) return result;
    ++pos;
  }
  uint32_t calls_unasked = 0;
  for (;;) {
    // Each call ends at a block boundary at the latest, and, for a sink that can be stopped, at
    // its next poll size.
    if (sink.stop != nullptr && (sink.size >= sink.next_poll || ++calls_unasked >= kStopPollBlocks)) {
      calls_unasked = 0;
      if (sink.poll_stop()) return result;
    }
    if (stream.avail_in == 0 && pos < length) {
      const uint64_t take = std::min(length - pos, kMaxSpan);
      stream.next_in = data + pos;
      stream.avail_in = static_cast<unsigned int>(take);
      pos += take;
    }
    const unsigned int in_before = stream.avail_in;
    uint64_t produced = 0;
    int ret;
    // When the sink does not grow, inflate runs into a one-byte scratch buffer so that a block
    // ending without more output can still be seen; any byte written there is output that does not
    // fit.
    if (sink.size >= sink.capacity) sink.ensure(kGrowStep);  // the sink rule; fixed sinks refuse
    if (sink.size < sink.capacity) {
      // Spans end at the sink's next poll size, so the stop check runs when the sink reaches it.
      const uint64_t span = std::min({sink.capacity - sink.size, kMaxSpan, sink.next_poll - sink.size});
      stream.next_out = sink.data + sink.size;
      stream.avail_out = static_cast<unsigned int>(span);
      ret = z.inflate(&stream, kZBlock);
      produced = span - stream.avail_out;
      sink.size += produced;
    } else {
      uint8_t scratch = 0;
      stream.next_out = &scratch;
      stream.avail_out = 1;
      ret = z.inflate(&stream, kZBlock);
      if (stream.avail_out == 0) return result;  // output that does not fit
    }
    // Bits consumed are the bytes taken times 8, minus the unused bits in data_type's low six
    // bits. Example: pos 10, avail_in 2 and 3 unused bits give 61.
    const uint64_t position = (pos - stream.avail_in) * 8 - static_cast<uint64_t>(stream.data_type & 63);
    result.bit_position = position;
    if (ret == kZStreamEnd) {
      result.status = kRangeDone;
      return result;
    }
    if (ret != kZOk && ret != kZBufError) {
      result.status = kRangeFailed;
      return result;
    }
    // Bit 128 set with bit 64 clear means zlib stopped at a block boundary outside the last block;
    // only there may the range stop.
    const bool at_boundary = (stream.data_type & 128) != 0 && (stream.data_type & 64) == 0;
    if (at_boundary && (position >= limit_bit || sink.size >= sink.limit)) {
      result.status = kRangeStopped;
      return result;
    }
    // With no output, no input consumed and the input exhausted, the data ends inside a block;
    // this case fails rather than looping forever.
    const bool progress = produced > 0 || stream.avail_in != in_before;
    if (!progress && pos >= length) {
      result.status = kRangeFailed;
      return result;
    }
  }
}

}  // namespace

RangeResult inflate_range_zlib(const uint8_t* data, uint64_t length, uint64_t start_bit,
                               uint64_t limit_bit, ByteSink& sink) {
  const SystemZlib& z = system_zlib();
  if (!z.loaded) return RangeResult{};  // only reached without choose_inflate_engine
  ZlibStream stream{};
  if (z.inflateInit2_(&stream, kRawWindowBits, z.version.c_str(), static_cast<int>(sizeof(ZlibStream))) != kZOk) {
    return RangeResult{};
  }
  // The guard frees zlib's state on every return path, run_zlib_range's early returns included.
  struct End {
    const SystemZlib& z;
    ZlibStream& s;
    ~End() { z.inflateEnd(&s); }
  } end{z, stream};
  return run_zlib_range(z, stream, data, length, start_bit, limit_bit, sink);
}

}  // namespace zorp
