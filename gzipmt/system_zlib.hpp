#pragma once
// The system's zlib, looked for once per process at run time and never linked. When it is
// complete and of major version 1 it inflates ranges in place of the built-in engine.

#include <cstdint>
#include <string>

#include "gzipmt/inflate.hpp"

namespace zorp {

// Engine codes: 0 automatic, 1 built-in, 2 system zlib.
using InflateEngine = int;
constexpr InflateEngine kEngineAutomatic = 0;
constexpr InflateEngine kEngineBuiltin = 1;
constexpr InflateEngine kEngineSystemZlib = 2;

// zlib's stream record as laid out by zlib 1.x on this platform (only the fields the decoder
// touches are used; the record is passed to zlib whole).
struct ZlibStream {
  const uint8_t* next_in;
  unsigned int avail_in;
  unsigned long total_in;
  uint8_t* next_out;
  unsigned int avail_out;
  unsigned long total_out;
  const char* msg;
  void* state;
  void* zalloc;
  void* zfree;
  void* opaque;
  int data_type;
  unsigned long adler;
  unsigned long reserved;
};

struct SystemZlib {
  using VersionFn = const char* (*)();
  using InflateInit2Fn = int (*)(ZlibStream*, int, const char*, int);
  using InflateFn = int (*)(ZlibStream*, int);
  using InflateEndFn = int (*)(ZlibStream*);
  using SetDictionaryFn = int (*)(ZlibStream*, const uint8_t*, unsigned int);
  using PrimeFn = int (*)(ZlibStream*, int, int);
  using UnusedFn = void (*)();  // compression entry points: resolved, never called

  VersionFn zlibVersion = nullptr;
  UnusedFn deflateInit2_ = nullptr;
  UnusedFn deflate = nullptr;
  UnusedFn deflateEnd = nullptr;
  UnusedFn deflateReset = nullptr;
  UnusedFn deflateBound = nullptr;
  InflateInit2Fn inflateInit2_ = nullptr;
  InflateFn inflate = nullptr;
  InflateEndFn inflateEnd = nullptr;
  SetDictionaryFn inflateSetDictionary = nullptr;
  PrimeFn inflatePrime = nullptr;
  void* module = nullptr;
  bool loaded = false;
  std::string version;
  std::string failure_message;
};

// The engine for a whole decode: 1 (built-in) or 2 (system zlib). Reads KIRV_NO_LIBZ at every
// call; loads the library at most once per process.
InflateEngine choose_inflate_engine(InflateEngine requested);
void load_system_zlib();
SystemZlib& system_zlib();

// Decodes raw deflate data of the whole input from the absolute start bit through zlib, with the
// sink's last bytes (down to its history floor) as history, with the contract of the built-in
// range decode.
RangeResult inflate_range_zlib(const uint8_t* data, uint64_t length, uint64_t start_bit,
                               uint64_t limit_bit, ByteSink& sink);

}  // namespace zorp
