#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorp {

// Container of a compressed buffer: 0 zlib (RFC 1950), 2 raw deflate (RFC 1951), any other
// value gzip (RFC 1952, one or more members).
using StreamFormat = int;

// Decodes a whole compressed buffer. expected_size is the exact decoded size when known, 0 when
// not given. name begins the error messages. Throws std::runtime_error on corrupt input;
// std::bad_alloc, std::length_error and std::system_error pass through.
std::vector<uint8_t> gzip_decode(const uint8_t* data, size_t length, size_t expected_size,
                                 StreamFormat format, const char* name);

// The same, for data of unknown size from outside: decoding stops and fails with
// std::runtime_error once the output would exceed max_size bytes, so that a small input that
// expands enormously cannot exhaust memory.
std::vector<uint8_t> gzip_decode(const uint8_t* data, size_t length, size_t expected_size,
                                 StreamFormat format, const char* name, uint64_t max_size);

}  // namespace zorp
