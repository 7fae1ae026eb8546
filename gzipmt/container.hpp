#pragma once
// The container layer of the decoder: gzip members (RFC 1952), zlib streams (RFC 1950) and raw
// deflate (RFC 1951), with their header, checksum and length checks.

#include <cstdint>
#include <string>

#include "gzipmt/gzip_decode.hpp"
#include "gzipmt/inflate.hpp"
#include "gzipmt/system_zlib.hpp"

namespace zorp {

constexpr StreamFormat kFormatZlib = 0;
constexpr StreamFormat kFormatGzip = 1;
constexpr StreamFormat kFormatRaw = 2;

// Decodes the whole input into the sink, after the bytes it already holds. True when the input
// decoded completely and every check passed. threads below 1 stand for the hardware's count.
// consumed receives the input bytes used; first_member_name the FNAME of the first gzip member
// (left unchanged when it has none).
bool decode_container(const uint8_t* data, uint64_t length, ByteSink& sink, StreamFormat format,
                      int threads, InflateEngine engine_request, bool accept_missing_zlib_trailer,
                      uint64_t* consumed = nullptr, std::string* first_member_name = nullptr);

// Reads one gzip member header; deflate_offset receives where its deflate data begins.
bool parse_gzip_header(const uint8_t* data, uint64_t length, uint64_t& deflate_offset,
                       std::string* name = nullptr);

// The thread count from ZLIBMT_THREADS: 0 (the hardware's count) when unset, empty, not a number
// or below 1; at most kMaxDecodeThreads.
int decode_threads_from_environment();

}  // namespace zorp
