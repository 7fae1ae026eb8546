#pragma once
// CRC-32 (gzip members) and Adler-32 (zlib streams): update, combination of two pieces, and a
// chunked parallel pass over large buffers.

#include <cstdint>
#include <vector>

namespace zorp {

// Updates a running CRC-32 register. The register is not inverted on entry or exit: a standard
// CRC-32 is ~checksum_crc32(0xFFFFFFFF, data, length).
uint32_t checksum_crc32(uint32_t crc, const uint8_t* data, uint64_t length);
// CRC-32 of A followed by B, from the finished CRC-32s of A and B and the length of B.
uint32_t combine_crc32(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

// Updates a running Adler-32 value; a fresh checksum starts from 1.
uint32_t checksum_adler32(uint32_t adler, const uint8_t* data, uint64_t length);
uint32_t combine_adler32(uint32_t adler_a, uint32_t adler_b, uint64_t length_b);

// One chunked checksum, shared with the pool's workers.
struct ChecksumJob {
  uint64_t chunk_size = 0;
  uint64_t total_length = 0;
  std::vector<uint32_t>* results = nullptr;
  bool crc32 = true;
  const uint8_t* data = nullptr;
};

constexpr uint64_t kChecksumChunk = uint64_t{4} << 20;

// The finished checksum (CRC-32 when crc32 is true, else Adler-32) of a buffer, computed in 4 MiB
// chunks on `threads` threads (below 1: the hardware's count) and combined in order.
uint32_t parallel_checksum(bool crc32, const uint8_t* data, uint64_t length, int threads);

}  // namespace zorp
