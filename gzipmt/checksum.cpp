// CRC-32 by folding with carry-less multiplication where the processor has it, else by slicing
// eight bytes per step; Adler-32 with the modulo deferred per 5552-byte block; and the
// combinations that let chunks be checksummed in parallel.
#include "gzipmt/checksum.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "gzipmt/parallel_for.hpp"

namespace zorp {

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;  // reflected x^32 + x^26 + ... + 1

// Table 0 is the classic byte table of the reflected polynomial. Table k advances a byte's
// contribution through k further zero bytes, so eight bytes are folded in one step with eight
// independent lookups.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};

const CrcTables& crc_tables() {
  static const CrcTables tables;
  return tables;
}

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Product of two polynomials over GF(2) modulo the CRC polynomial, in the register's reflected
// bit order (bit 31 holds the coefficient of x^0).
uint32_t gf2_multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
    if (a & bit) {
      product ^= b;
      if ((a & (bit - 1)) == 0) break;
    }
    b = (b & 1) ? (b >> 1) ^ kCrcPolynomial : b >> 1;
  }
  return product;
}

constexpr uint32_t kAdlerModulus = 65521;
constexpr uint64_t kAdlerBlock = 5552;  // the most bytes whose sums cannot overflow 32 bits

// The register after `length` more bytes, eight bytes a step through the tables.
uint32_t crc32_by_tables(uint32_t crc, const uint8_t* data, uint64_t length) {
  const CrcTables& tables = crc_tables();
  const auto& t = tables.t;
  while (length >= 8) {
    const uint32_t w = crc ^ load_le32(data);
    crc = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][w >> 24] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
  return crc;
}

// x^n modulo the CRC polynomial, in the register's bit order, by repeated squaring.
uint32_t x_power(uint64_t n) {
  uint32_t power = 0x80000000u;   // x^0
  uint32_t square = 0x40000000u;  // x^1
  for (; n > 0; n >>= 1) {
    if (n & 1) power = gf2_multiply(power, square);
    square = gf2_multiply(square, square);
  }
  return power;
}

#if defined(__x86_64__)
// Folding. A 16-byte block loaded as two little-endian 64-bit lanes holds 128 message bits with
// the first bit in bit 0, so lane 0 holds the coefficients of x^127..x^64 of the block as a
// polynomial (H) and lane 1 those of x^63..x^0 (L). Moving a block d bits further along the
// message multiplies it by x^d; modulo the polynomial that is H (x^(d+64) mod P) + L (x^d mod P),
// two 64 x 32-bit carry-less products of degree below 96 that are added (xor) into the block d
// bits on. A constant c of degree < 32 is held as its register value shifted up 32 bits (bit j
// for x^(63-j)); the product of a lane and such a constant then comes out one place off the
// block's bit order (bit k for x^(126-k)), which the constants absorb: x^(d+63) and x^(d-1).
struct FoldConstants {
  alignas(16) uint64_t by[5][2];  // by[i]: moving a block 128 i bits on (i = 1..4)
  FoldConstants() {
    for (int i = 1; i <= 4; ++i) {
      const uint64_t d = 128 * static_cast<uint64_t>(i);
      by[i][0] = static_cast<uint64_t>(x_power(d + 63)) << 32;
      by[i][1] = static_cast<uint64_t>(x_power(d - 1)) << 32;
    }
    by[0][0] = by[0][1] = 0;
  }
};

const FoldConstants& fold_constants() {
  static const FoldConstants constants;
  return constants;
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i block, __m128i constant) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, constant, 0x00), _mm_clmulepi64_si128(block, constant, 0x11));
}

// At least 64 bytes: four running blocks 64 bytes apart, folded into one, then the whole blocks
// left one at a time; the last block's register value and the remaining bytes go through the
// tables. The register enters as the first 32 message bits' partner (x^96 in the first block).
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_by_folding(uint32_t crc, const uint8_t* data,
                                                                     uint64_t length) {
  const FoldConstants& k = fold_constants();
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto constant = [&k](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(k.by[i])); };
  __m128i a0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i a1 = load(data + 16);
  __m128i a2 = load(data + 32);
  __m128i a3 = load(data + 48);
  data += 64;
  length -= 64;
  const __m128i by4 = constant(4);
  while (length >= 64) {
    a0 = _mm_xor_si128(fold(a0, by4), load(data));
    a1 = _mm_xor_si128(fold(a1, by4), load(data + 16));
    a2 = _mm_xor_si128(fold(a2, by4), load(data + 32));
    a3 = _mm_xor_si128(fold(a3, by4), load(data + 48));
    data += 64;
    length -= 64;
  }
  __m128i a = _mm_xor_si128(_mm_xor_si128(fold(a0, constant(3)), fold(a1, constant(2))),
                            _mm_xor_si128(fold(a2, constant(1)), a3));
  const __m128i by1 = constant(1);
  while (length >= 16) {
    a = _mm_xor_si128(fold(a, by1), load(data));
    data += 16;
    length -= 16;
  }
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), a);
  return crc32_by_tables(crc32_by_tables(0, last, 16), data, length);
}

bool has_carryless_multiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

uint32_t checksum_crc32(uint32_t crc, const uint8_t* data, uint64_t length) {
#if defined(__x86_64__)
  if (length >= 64 && has_carryless_multiply()) return crc32_by_folding(crc, data, length);
#endif
  return crc32_by_tables(crc, data, length);
}

// Appending B to A multiplies A's CRC by x^(8 * length_b) and adds B's.
uint32_t combine_crc32(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  if (length_b == 0) return crc_a;
  return gf2_multiply(x_power(8 * length_b), crc_a) ^ crc_b;
}

uint32_t checksum_adler32(uint32_t adler, const uint8_t* data, uint64_t length) {
  uint32_t s1 = adler & 0xFFFF;
  uint32_t s2 = adler >> 16;
  while (length > 0) {
    uint64_t block = length < kAdlerBlock ? length : kAdlerBlock;
    length -= block;
    while (block >= 8) {
      s1 += data[0]; s2 += s1;
      s1 += data[1]; s2 += s1;
      s1 += data[2]; s2 += s1;
      s1 += data[3]; s2 += s1;
      s1 += data[4]; s2 += s1;
      s1 += data[5]; s2 += s1;
      s1 += data[6]; s2 += s1;
      s1 += data[7]; s2 += s1;
      data += 8;
      block -= 8;
    }
    while (block-- > 0) {
      s1 += *data++;
      s2 += s1;
    }
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
  }
  return (s2 << 16) | s1;
}

uint32_t combine_adler32(uint32_t adler_a, uint32_t adler_b, uint64_t length_b) {
  const uint64_t a1 = adler_a & 0xFFFF;
  const uint64_t b1 = adler_a >> 16;
  const uint64_t a2 = adler_b & 0xFFFF;
  const uint64_t b2 = adler_b >> 16;
  const uint64_t r = length_b % kAdlerModulus;
  const uint64_t s1 = (a1 + a2 + kAdlerModulus - 1) % kAdlerModulus;
  const uint64_t s2 = (((a1 + kAdlerModulus - 1) % kAdlerModulus) * r + b1 + b2) % kAdlerModulus;
  return static_cast<uint32_t>((s2 << 16) | s1);
}

namespace {
uint32_t whole_checksum(bool crc32, const uint8_t* data, uint64_t length) {
  return crc32 ? ~checksum_crc32(0xFFFFFFFFu, data, length) : checksum_adler32(1, data, length);
}
}  // namespace

uint32_t parallel_checksum(bool crc32, const uint8_t* data, uint64_t length, int threads) {
  const uint64_t count = (length + kChecksumChunk - 1) / kChecksumChunk;
  if (count <= 1 || threads == 1) return whole_checksum(crc32, data, length);

  std::vector<uint32_t> results(static_cast<size_t>(count), 0);
  ChecksumJob job;
  job.chunk_size = kChecksumChunk;
  job.total_length = length;
  job.results = &results;
  job.crc32 = crc32;
  job.data = data;
  auto chunk_length = [&job](uint64_t i) {
    return std::min(job.total_length - i * job.chunk_size, job.chunk_size);
  };
  parallel_for(count, threads, [&job, &chunk_length](uint64_t i) {
    (*job.results)[i] = whole_checksum(job.crc32, job.data + i * job.chunk_size, chunk_length(i));
  });
  uint32_t value = results[0];
  for (uint64_t i = 1; i < count; ++i) {
    value = crc32 ? combine_crc32(value, results[i], chunk_length(i))
                  : combine_adler32(value, results[i], chunk_length(i));
  }
  return value;
}

}  // namespace zorp
