// The built-in inflater on hand-made streams: block kinds, header errors, match copies, sink
// room, truncation, and where a range stops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gzipmt/inflate.hpp"
#include "gzipmt/inflate_parallel.hpp"

namespace zorp {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes a deflate bit stream: plain values least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
  }
  void align() {
    while (count_ % 8) put(0);
  }
  void byte(uint8_t b) { bits(b, 8); }
  uint64_t bit_count() const { return count_; }
  Bytes bytes() const { return out_; }

  // Fixed-code pieces (RFC 1951 section 3.2.6).
  void fixed_literal(int symbol) {
    if (symbol < 144) code(0x30 + symbol, 8);
    else if (symbol < 256) code(0x190 + symbol - 144, 9);
    else if (symbol < 280) code(symbol - 256, 7);
    else code(0xC0 + symbol - 280, 8);
  }
  void fixed_distance(int symbol) { code(static_cast<uint32_t>(symbol), 5); }

 private:
  void put(uint32_t bit) {
    if (count_ % 8 == 0) out_.push_back(0);
    out_.back() |= static_cast<uint8_t>(bit << (count_ % 8));
    ++count_;
  }
  Bytes out_;
  uint64_t count_ = 0;
};

// Canonical codes for a set of lengths, as the encoder would assign them.
std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths) {
  int counts[16] = {};
  for (int l : lengths) ++counts[l];
  counts[0] = 0;
  uint32_t next[16] = {};
  uint32_t c = 0;
  for (int b = 1; b < 16; ++b) next[b] = c = (c + counts[b - 1]) << 1;
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s) codes[s] = lengths[s] ? next[lengths[s]]++ : 0;
  return codes;
}

// The header of a dynamic block whose code-length code gives every one of its 19 symbols a 5-bit
// code; `items` are code-length symbols with their extra bits, sent as given.
struct LengthItem {
  int symbol;
  uint32_t extra = 0;
};
void dynamic_header(BitWriter& w, int hlit, int hdist, const std::vector<LengthItem>& items) {
  w.bits(static_cast<uint32_t>(hlit - 257), 5);
  w.bits(static_cast<uint32_t>(hdist - 1), 5);
  w.bits(15, 4);  // 19 code-length lengths
  for (int i = 0; i < 19; ++i) w.bits(5, 3);
  for (const LengthItem& item : items) {
    w.code(static_cast<uint32_t>(item.symbol), 5);
    if (item.symbol == 16) w.bits(item.extra, 2);
    if (item.symbol == 17) w.bits(item.extra, 3);
    if (item.symbol == 18) w.bits(item.extra, 7);
  }
}
std::vector<LengthItem> plain_lengths(const std::vector<int>& lengths) {
  std::vector<LengthItem> items;
  for (int l : lengths) items.push_back({l});
  return items;
}

struct Outcome {
  RangeResult result;
  Bytes output;
};

Outcome inflate(const Bytes& stream, uint64_t start_bit = 0, uint64_t limit_bit = kNoLimit,
                int64_t fixed_room = -1) {
  Outcome o;
  GrowBuffer buffer;
  Bytes fixed(fixed_room > 0 ? static_cast<size_t>(fixed_room) : 0);
  ByteSink sink;
  if (fixed_room >= 0) {
    sink.data = fixed.data();
    sink.capacity = fixed.size();
  } else {
    sink.owner = &buffer;
  }
  o.result = inflate_range(kEngineBuiltin, stream.data(), stream.size(), start_bit, limit_bit, sink);
  sink.finish();
  o.output.assign(sink.data, sink.data + sink.size);
  return o;
}

Bytes str(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(StoredBlock, EmptyFinalBlockEndsAfterNlen) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(0, 2);
  w.align();
  w.bits(0, 16);
  w.bits(0xFFFF, 16);
  const Outcome o = inflate(w.bytes());
  EXPECT_EQ(o.result.status, kRangeDone);
  EXPECT_EQ(o.result.bit_position, 40u);
  EXPECT_TRUE(o.output.empty());
}

TEST(StoredBlock, BadLengthsFail) {
  BitWriter complement;
  complement.bits(1, 3);
  complement.align();
  complement.bits(5, 16);
  complement.bits(0xFFFA ^ 1, 16);
  complement.bits(0x4241, 16);
  complement.bits(0x4443, 16);
  complement.byte(0x45);
  EXPECT_EQ(inflate(complement.bytes()).result.status, kRangeFailed);

  BitWriter overrun;
  overrun.bits(1, 3);
  overrun.align();
  overrun.bits(6, 16);
  overrun.bits(0xFFF9, 16);
  for (int i = 0; i < 5; ++i) overrun.byte('a');
  EXPECT_EQ(inflate(overrun.bytes()).result.status, kRangeFailed);
}

TEST(BlockType, ReservedTypeFails) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(3, 2);
  w.bits(0, 13);
  EXPECT_EQ(inflate(w.bytes()).result.status, kRangeFailed);
}

// Two literals, a match of length 6 at distance 2, a match of length 3 at distance 1.
TEST(FixedBlock, ShortDistancesRepeatWhatWasJustWritten) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_literal('a');
  w.fixed_literal('b');
  w.fixed_literal(260);  // length 6
  w.fixed_distance(1);   // distance 2
  w.fixed_literal(257);  // length 3
  w.fixed_distance(0);   // distance 1
  w.fixed_literal(256);
  const Outcome o = inflate(w.bytes());
  ASSERT_EQ(o.result.status, kRangeDone);
  EXPECT_EQ(o.output, str("ababababbbb"));
  // The final block ends mid-byte: the exact bit is reported.
  EXPECT_EQ(o.result.bit_position, w.bit_count());
  EXPECT_NE(w.bit_count() % 8, 0u);
}

// Every distance from 1 to 40 with lengths around the word-copy sizes, in a fixed sink that has
// exactly the room for the output, so that the last matches cannot use the wide copies.
TEST(FixedBlock, MatchCopiesAgreeWithByteByByteCopies) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  Bytes expected;
  for (int i = 0; i < 40; ++i) {
    w.fixed_literal('A' + i % 26);
    expected.push_back(static_cast<uint8_t>('A' + i % 26));
  }
  for (int distance = 1; distance <= 40; ++distance) {
    for (int length : {3, 7, 8, 9, 15, 16, 17, 31, 33}) {
      // Length code and extra bits for 3..34; distance code and extra bits for 1..40.
      static const int len_base[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31};
      int ls = 15;
      while (len_base[ls] > length) --ls;
      w.fixed_literal(257 + ls);
      w.bits(static_cast<uint32_t>(length - len_base[ls]), ls < 8 ? 0 : (ls - 4) / 4);
      static const int dist_base[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49};
      int ds = 11;
      while (dist_base[ds] > distance) --ds;
      w.fixed_distance(ds);
      w.bits(static_cast<uint32_t>(distance - dist_base[ds]), ds < 4 ? 0 : (ds - 2) / 2);
      for (int i = 0; i < length; ++i) expected.push_back(expected[expected.size() - static_cast<size_t>(distance)]);
    }
  }
  w.fixed_literal(256);
  const Outcome grown = inflate(w.bytes());
  ASSERT_EQ(grown.result.status, kRangeDone);
  EXPECT_EQ(grown.output, expected);
  const Outcome exact = inflate(w.bytes(), 0, kNoLimit, static_cast<int64_t>(expected.size()));
  ASSERT_EQ(exact.result.status, kRangeDone);
  EXPECT_EQ(exact.output, expected);
  EXPECT_EQ(inflate(w.bytes(), 0, kNoLimit, static_cast<int64_t>(expected.size() - 1)).result.status,
            kRangeFailed);
}

TEST(FixedBlock, InvalidSymbolsAndDistancesFail) {
  auto stream = [](int literal, int distance, int prefix_literals) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (int i = 0; i < prefix_literals; ++i) w.fixed_literal('x');
    w.fixed_literal(literal);
    if (distance >= 0) w.fixed_distance(distance);
    w.fixed_literal(256);
    return w.bytes();
  };
  EXPECT_EQ(inflate(stream(286, -1, 0)).result.status, kRangeFailed);
  EXPECT_EQ(inflate(stream(287, -1, 0)).result.status, kRangeFailed);
  EXPECT_EQ(inflate(stream(257, 30, 5)).result.status, kRangeFailed);
  EXPECT_EQ(inflate(stream(257, 31, 5)).result.status, kRangeFailed);
  // Distance 4 after four bytes reaches the first byte; after three it reaches before the start.
  EXPECT_EQ(inflate(stream(257, 3, 4)).result.status, kRangeDone);
  EXPECT_EQ(inflate(stream(257, 3, 3)).result.status, kRangeFailed);
}

// Lengths for a literal/length alphabet of 257 + extra symbols: 'a', 'b' and end of block, plus
// length symbol 257 when `with_match`.
std::vector<int> small_literal_lengths(int hlit, bool with_match) {
  std::vector<int> lengths(static_cast<size_t>(hlit), 0);
  lengths['a'] = 2;
  lengths['b'] = 2;
  lengths[256] = 2;
  if (with_match) lengths[257] = 2;
  return lengths;
}

// A block "ab" under a dynamic header with the given counts: 'a', 'b' and end of block have
// 2-bit codes, a match symbol 257 too when asked for; one 1-bit distance code (symbol 0).
Bytes small_dynamic_block(int hlit, int hdist, const std::vector<int>& symbols, bool with_match = false) {
  std::vector<int> lengths = small_literal_lengths(hlit, with_match);
  const std::vector<uint32_t> codes = canonical_codes(lengths);
  std::vector<int> distance(static_cast<size_t>(hdist), 0);
  distance[0] = 1;
  lengths.insert(lengths.end(), distance.begin(), distance.end());
  BitWriter w;
  w.bits(1, 1);
  w.bits(2, 2);
  dynamic_header(w, hlit, hdist, plain_lengths(lengths));
  for (int s : symbols) {
    if (s < 0) {
      w.code(static_cast<uint32_t>(-s - 1), 1);  // a distance code
    } else {
      w.code(codes[static_cast<size_t>(s)], 2);
    }
  }
  return w.bytes();
}

TEST(DynamicHeader, CountsBeyondTheAlphabetsFail) {
  const std::vector<int> ab = {'a', 'b', 256};
  const Outcome largest = inflate(small_dynamic_block(286, 30, ab));
  ASSERT_EQ(largest.result.status, kRangeDone);
  EXPECT_EQ(largest.output, str("ab"));
  for (auto [hlit, hdist] : {std::pair{287, 1}, std::pair{288, 1}, std::pair{257, 31}, std::pair{257, 32}}) {
    EXPECT_EQ(inflate(small_dynamic_block(hlit, hdist, ab)).result.status, kRangeFailed) << hlit << " " << hdist;
  }
}

TEST(DynamicHeader, LiteralsOnlyWithoutDistanceCodes) {
  const int hlit = 258;
  std::vector<int> lengths = small_literal_lengths(hlit, true);
  const std::vector<uint32_t> codes = canonical_codes(lengths);
  lengths.push_back(0);  // the one distance length: no distance codes at all
  auto build = [&](bool use_match) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    dynamic_header(w, hlit, 1, plain_lengths(lengths));
    w.code(codes['a'], 2);
    w.code(codes['b'], 2);
    if (use_match) {
      w.code(codes[257], 2);
      w.bits(0, 8);
    }
    w.code(codes[256], 2);
    return w.bytes();
  };
  const Outcome o = inflate(build(false));
  ASSERT_EQ(o.result.status, kRangeDone);
  EXPECT_EQ(o.output, str("ab"));
  EXPECT_EQ(inflate(build(true)).result.status, kRangeFailed);
}

TEST(DynamicHeader, MalformedLengthSequencesFail) {
  const int hlit = 257;
  std::vector<int> lengths = small_literal_lengths(hlit, false);
  lengths.push_back(1);
  std::vector<LengthItem> starts_with_repeat = {{16, 0}};  // repeats a length before any
  for (int l : lengths) starts_with_repeat.push_back({l});
  // A run of 31 zeros where one length is left.
  std::vector<LengthItem> overrun = plain_lengths(std::vector<int>(lengths.begin(), lengths.end() - 1));
  overrun.push_back({18, 20});
  std::vector<int> no_end = lengths;  // no code for end of block
  no_end[256] = 0;
  no_end['c'] = 2;
  std::vector<int> over = lengths;  // three 1-bit codes
  over['a'] = 1;
  over['b'] = 1;
  over[256] = 1;
  for (const auto& items : {starts_with_repeat, overrun, plain_lengths(no_end), plain_lengths(over)}) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    dynamic_header(w, hlit, 1, items);
    for (int i = 0; i < 8; ++i) w.bits(0, 8);
    EXPECT_EQ(inflate(w.bytes()).result.status, kRangeFailed);
  }
}

// An incomplete distance code (one code of length 1) decodes; the half no code covers fails.
TEST(DynamicHeader, IncompleteCodeDecodesUntilItsMissingHalfIsUsed) {
  const Outcome o = inflate(small_dynamic_block(258, 1, {'a', 257, -1, 256}, true));
  ASSERT_EQ(o.result.status, kRangeDone);
  EXPECT_EQ(o.output, str("aaaa"));
  EXPECT_EQ(inflate(small_dynamic_block(258, 1, {'a', 257, -2, 256}, true)).result.status, kRangeFailed);
}

// Codes of every length up to 15 bits: the longer ones go through the sub-tables.
TEST(DynamicHeader, LongCodesUseSubTables) {
  const int hlit = 286;
  const int hdist = 30;
  // Literal/length: 'a'..'l' lengths 1..12; 'm', 'n' and length symbol 265 14 bits; 'o' and end
  // of block 15 bits. Distance: symbols 0..12 lengths 1..13; 14 and 29 14 bits. Both complete.
  std::vector<int> lit(hlit, 0);
  for (int i = 0; i < 12; ++i) lit[static_cast<size_t>('a' + i)] = i + 1;
  lit['m'] = lit['n'] = lit[265] = 14;
  lit['o'] = lit[256] = 15;
  std::vector<int> dist(hdist, 0);
  for (int i = 0; i < 13; ++i) dist[static_cast<size_t>(i)] = i + 1;
  dist[14] = dist[29] = 14;
  const std::vector<uint32_t> lc = canonical_codes(lit);
  const std::vector<uint32_t> dc = canonical_codes(dist);
  std::vector<int> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());

  BitWriter w;
  w.bits(1, 1);
  w.bits(2, 2);
  dynamic_header(w, hlit, hdist, plain_lengths(all));
  std::string expected;
  for (int c = 'a'; c <= 'o'; ++c) {
    w.code(lc[static_cast<size_t>(c)], lit[static_cast<size_t>(c)]);
    expected.push_back(static_cast<char>(c));
  }
  while (expected.size() < 200) {
    w.code(lc['b'], 2);
    expected.push_back('b');
  }
  w.code(lc[265], 14);  // length 11 + 1 extra bit
  w.bits(1, 1);
  w.code(dc[14], 14);  // distance 129 + 6 extra bits
  w.bits(3, 6);
  for (int i = 0; i < 12; ++i) expected.push_back(expected[expected.size() - 132]);
  w.code(lc[256], 15);
  const Outcome o = inflate(w.bytes());
  ASSERT_EQ(o.result.status, kRangeDone);
  EXPECT_EQ(std::string(o.output.begin(), o.output.end()), expected);
}

TEST(Truncation, ZeroBitsPastTheEndAreNotDecoded) {
  // A fixed block of literals whose end of block lies past the input: literal 0 has an all-zero
  // 8-bit code, so the zero bits supplied past the end would decode as literals forever.
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  for (int i = 0; i < 50; ++i) w.fixed_literal(0);
  w.fixed_literal(256);
  const Bytes full = w.bytes();
  ASSERT_EQ(inflate(full).result.status, kRangeDone);
  for (size_t keep = 0; keep < full.size(); ++keep) {
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(keep));
    EXPECT_EQ(inflate(cut).result.status, kRangeFailed) << keep;
  }
}

// Three blocks: stored "abc" (not final), fixed "de" (not final), fixed "f" (final).
Bytes three_blocks(uint64_t& second_start, uint64_t& third_start) {
  BitWriter w;
  w.bits(0, 3);
  w.align();
  w.bits(3, 16);
  w.bits(0xFFFC, 16);
  for (char c : std::string("abc")) w.byte(static_cast<uint8_t>(c));
  second_start = w.bit_count();
  w.bits(0, 1);
  w.bits(1, 2);
  w.fixed_literal('d');
  w.fixed_literal('e');
  w.fixed_literal(256);
  third_start = w.bit_count();
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_literal('f');
  w.fixed_literal(256);
  return w.bytes();
}

TEST(Limits, RangeStopsAtTheFirstBlockBoundaryAtOrPastTheLimit) {
  uint64_t second = 0;
  uint64_t third = 0;
  const Bytes s = three_blocks(second, third);
  struct Case {
    uint64_t start, limit;
    int32_t status;
    uint64_t position;
    const char* output;
  } cases[] = {
      {0, 0, kRangeStopped, 0, ""},                  // limit at the start: nothing decoded
      {second, 3, kRangeStopped, second, ""},        // limit before the start
      {0, 1, kRangeStopped, second, "abc"},          // limit inside the first block
      {0, second, kRangeStopped, second, "abc"},     // limit on a boundary
      {0, second + 1, kRangeStopped, third, "abcde"},
      {second, third + 1, kRangeDone, 0, "def"},     // limit inside the final block: done
      {0, kNoLimit, kRangeDone, 0, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.limit));
    const Outcome o = inflate(s, c.start, c.limit);
    EXPECT_EQ(o.result.status, c.status);
    if (c.status == kRangeStopped) {
      EXPECT_EQ(o.result.bit_position, c.position);
    }
    EXPECT_EQ(o.output, str(c.output));
  }
}

TEST(HuffmanTables, OverSubscribedSetsAreRejectedAndIncompleteOnesAccepted) {
  const uint8_t over[] = {1, 1, 1};
  const uint8_t complete[] = {1, 2, 3, 3};
  const uint8_t incomplete[] = {2, 0, 3};
  const uint8_t none[] = {0, 0, 0};
  EXPECT_FALSE(check_code_lengths(over, 3));
  EXPECT_TRUE(check_code_lengths(complete, 4));
  EXPECT_TRUE(check_code_lengths(incomplete, 3));
  EXPECT_TRUE(check_code_lengths(none, 3));
  HuffTable table;
  EXPECT_FALSE(build_huffman_table(over, 3, 8, kDistanceAlphabet, table));
  EXPECT_TRUE(build_huffman_table(complete, 4, 8, kDistanceAlphabet, table));
}

}  // namespace
}  // namespace zorp
