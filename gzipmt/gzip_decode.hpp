#pragma once

#include <cstddef>
#include <cstdint>

#include "gzipmt/inflate.hpp"

namespace zorp {

// Container of a compressed buffer: 0 zlib (RFC 1950), 2 raw deflate (RFC 1951), any other
// value gzip (RFC 1952, one or more members).
using StreamFormat = int;

// Decodes a whole compressed buffer into a buffer that holds exactly the decoded bytes (`size`
// of them at `data`); its memory is written by the decode alone, never zeroed first. expected_size
// is the exact decoded size when known, 0 when not given. name begins the error messages. Throws
// std::runtime_error on corrupt input; std::bad_alloc, std::length_error and std::system_error
// pass through.
GrowBuffer gzip_decode(const uint8_t* data, size_t length, size_t expected_size, StreamFormat format,
                       const char* name);

namespace testing_hooks {
// Every output buffer that gzip_decode makes is first filled with this byte (0: not filled), so
// that tests see output bytes the decode did not write.
void set_output_fill(uint8_t value);
}  // namespace testing_hooks

// What gzip_decode throws when its stop query said yes. Deliberately not a std::exception: a
// handler for corrupt data must not take a stopped decode for a failed one.
struct DecodeStopped {};

// The same, for data of unknown size from outside: decoding stops and fails with
// std::runtime_error once the output would exceed max_size bytes, so that a small input that
// expands enormously cannot exhaust memory. With a stop query the decode asks it on the calling
// thread every few MiB of output (and before each piece of work of the parallel path); once it
// says yes, the decode's worker threads give up too and DecodeStopped is thrown.
GrowBuffer gzip_decode(const uint8_t* data, size_t length, size_t expected_size, StreamFormat format,
                       const char* name, uint64_t max_size, DecodeStopQuery stop = nullptr);

}  // namespace zorp
