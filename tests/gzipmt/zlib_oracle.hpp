#pragma once
// zlib as the reference for the decoder's tests: decoding with the same container rules, and
// making every kind of stream the decoder must read.

#include <cstdint>
#include <string>
#include <vector>

#include "gzipmt/inflate.hpp"

namespace zorp::test {

using Bytes = std::vector<uint8_t>;

// The bytes of a decoder's output buffer, for comparisons.
inline Bytes bytes_of(const GrowBuffer& buffer) { return Bytes(buffer.data, buffer.data + buffer.size); }

enum class Wrapper { kZlib = 0, kGzip = 1, kRaw = 2 };

struct Decoded {
  bool ok = false;
  Bytes bytes;
  uint64_t consumed = 0;
};

// zlib's decode of a whole input under the decoder's container rules: gzip members follow one
// another while the remainder begins 1F 8B; a zlib stream needs its trailer; raw data after the
// stream's end is not examined.
Decoded zlib_reference(const uint8_t* data, size_t size, Wrapper wrapper);
inline Decoded zlib_reference(const Bytes& data, Wrapper wrapper) {
  return zlib_reference(data.data(), data.size(), wrapper);
}

// The decoder under test on the same input (growing output), with a thread count and engine.
Decoded decode(const uint8_t* data, size_t size, Wrapper wrapper, int threads, int engine);
inline Decoded decode(const Bytes& data, Wrapper wrapper, int threads, int engine) {
  return decode(data.data(), data.size(), wrapper, threads, engine);
}

struct DeflateOptions {
  int level = 6;
  int strategy = 0;        // Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED
  size_t flush_every = 0;  // bytes of input between flushes; 0: none
  int flush = 0;           // Z_SYNC_FLUSH or Z_FULL_FLUSH
  const Bytes* dictionary = nullptr;
};
Bytes zlib_compress(const Bytes& data, Wrapper wrapper, const DeflateOptions& options = {});

// Runs a compressor command line (such as "gzip -6 -c") over the data through temporary files.
Bytes run_compressor(const std::string& command, const Bytes& data);

// Mixed test data: float32 noise, float16-rounded values, zeros and text, in pieces of `piece`.
Bytes mixed_data(size_t size, uint32_t seed, size_t piece = 64 << 10);
Bytes text_data(size_t size, uint32_t seed);

}  // namespace zorp::test
