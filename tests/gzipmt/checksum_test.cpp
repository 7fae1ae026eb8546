// CRC-32 and Adler-32 against zlib, their combinations, and the chunked parallel pass.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "gzipmt/checksum.hpp"

namespace zorp {
namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

uint32_t zlib_crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n))); }
uint32_t zlib_adler(const uint8_t* p, size_t n) { return static_cast<uint32_t>(adler32(1, p, static_cast<uInt>(n))); }

TEST(Checksums, MatchZlibAtEveryAwkwardLength) {
  const std::vector<uint8_t> data = random_bytes(20000, 1);
  const std::vector<uint8_t> ones(20000, 0xFF);  // largest sums for Adler-32's deferred modulo
  for (const auto* buffer : {&data, &ones}) {
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 5551, 5552, 5553, 11104, 11105, 20000}) {
      const uint8_t* p = buffer->data();
      EXPECT_EQ(~checksum_crc32(0xFFFFFFFFu, p, n), zlib_crc(p, n)) << n;
      EXPECT_EQ(checksum_adler32(1, p, n), zlib_adler(p, n)) << n;
    }
  }
}

// The folding path takes 64 bytes and more: every length around its block sizes (four blocks of
// 16 bytes a step, then single blocks, then a tail), at every start offset within a block, and
// with a running register carried in from an earlier piece.
TEST(Checksums, FoldedCrcMatchesZlibAroundItsBlockSizes) {
  const std::vector<uint8_t> data = random_bytes(4096 + 64, 4);
  const std::vector<uint8_t> ones(4096 + 64, 0xFF);
  for (const auto* buffer : {&data, &ones}) {
    for (size_t offset : {0, 1, 5, 8, 15}) {
      const uint8_t* p = buffer->data() + offset;
      for (size_t n = 56; n <= 272; ++n) EXPECT_EQ(~checksum_crc32(0xFFFFFFFFu, p, n), zlib_crc(p, n)) << n;
      for (size_t n : {1023, 1024, 1025, 4095, 4096}) {
        EXPECT_EQ(~checksum_crc32(0xFFFFFFFFu, p, n), zlib_crc(p, n)) << n;
        const uint32_t head = checksum_crc32(0xFFFFFFFFu, p, 100);
        EXPECT_EQ(~checksum_crc32(head, p + 100, n - 100), zlib_crc(p, n)) << n;
      }
    }
  }
}

TEST(Checksums, CombiningPiecesGivesTheWholeChecksum) {
  const std::vector<uint8_t> data = random_bytes(70000, 2);
  const uint8_t* p = data.data();
  for (size_t split : {0, 1, 5552, 33333, 69999, 70000}) {
    const size_t rest = data.size() - split;
    EXPECT_EQ(combine_crc32(zlib_crc(p, split), zlib_crc(p + split, rest), rest), zlib_crc(p, data.size()));
    EXPECT_EQ(combine_adler32(zlib_adler(p, split), zlib_adler(p + split, rest), rest),
              zlib_adler(p, data.size()));
  }
  // An empty second piece leaves the first checksum as it is.
  EXPECT_EQ(combine_crc32(0x12345678u, 0xDEADBEEFu, 0), 0x12345678u);
  EXPECT_EQ(combine_adler32(0x12345678u, 1, 0), 0x12345678u);
}

TEST(Checksums, ParallelPassEqualsTheWholeBuffer) {
  const size_t chunk = 4 << 20;
  const std::vector<uint8_t> data = random_bytes(3 * chunk + 12345, 3);
  const uint8_t* p = data.data();
  EXPECT_EQ(parallel_checksum(true, p, 0, 8), 0u);
  EXPECT_EQ(parallel_checksum(false, p, 0, 8), 1u);
  for (size_t n : {chunk, chunk + 1, 3 * chunk + 12345}) {
    for (int threads : {-1, 0, 1, 2, 8}) {
      EXPECT_EQ(parallel_checksum(true, p, n, threads), zlib_crc(p, n)) << n << " " << threads;
      EXPECT_EQ(parallel_checksum(false, p, n, threads), zlib_adler(p, n)) << n << " " << threads;
    }
  }
}

}  // namespace
}  // namespace zorp
