// The built-in raw-deflate decoder (RFC 1951).
//
// A range of a deflate bit stream is decoded block by block into a ByteSink. Huffman codes are
// decoded through one table lookup on the next root_bits bits of the stream, with one more
// lookup in a sub-table for the few codes longer than that. The hot loop keeps the bit buffer,
// the input and output pointers in locals and runs without bound checks per symbol while at
// least 16 input bytes and kFastRoom output bytes remain; the rest of the stream is decoded by a
// careful loop that checks everything.
#include "gzipmt/inflate.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zorp {

// ---------------------------------------------------------------------------------------------
// Buffers

GrowBuffer::GrowBuffer(GrowBuffer&& other) noexcept
    : data(other.data), size(other.size), capacity(other.capacity) {
  other.data = nullptr;
  other.size = 0;
  other.capacity = 0;
}

GrowBuffer& GrowBuffer::operator=(GrowBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data);
    data = other.data;
    size = other.size;
    capacity = other.capacity;
    other.data = nullptr;
    other.size = 0;
    other.capacity = 0;
  }
  return *this;
}

GrowBuffer::~GrowBuffer() { std::free(data); }

namespace {
// From this size on a buffer asks for transparent huge pages: a decode then takes one page fault
// per 2 MiB of output instead of one per 4 KiB.
constexpr uint64_t kHugePage = uint64_t{2} << 20;
constexpr uint64_t kHugeAdviceMinimum = 4 * kHugePage;
}  // namespace

void GrowBuffer::reserve(uint64_t n) {
  if (n <= capacity) return;
  if (n > SIZE_MAX) throw std::bad_alloc();
  void* grown = std::realloc(data, static_cast<size_t>(n));
  if (grown == nullptr) throw std::bad_alloc();
  data = static_cast<uint8_t*>(grown);
  capacity = n;
  if (n >= kHugeAdviceMinimum) {
    // Advice only, over the whole huge pages inside the buffer; where the kernel says no, the
    // buffer keeps small pages.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + n) / kHugePage * kHugePage;
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

void GrowBuffer::resize(uint64_t n) {
  reserve(n);
  size = n;
}

namespace {
// How far a sink with a limit may be filled past it: decoding stops only at block boundaries.
constexpr uint64_t kLimitOvershoot = uint64_t{16} << 20;
constexpr uint64_t kMinGrowth = 65536;

// Takes n bytes from a budget shared between threads, or as many as are left. Answers the bytes
// taken.
uint64_t take_from_budget(std::atomic<uint64_t>& budget, uint64_t n) {
  uint64_t left = budget.load(std::memory_order_relaxed);
  uint64_t take = 0;
  do {
    take = std::min(n, left);
  } while (!budget.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
  return take;
}
}  // namespace

bool ByteSink::ensure(uint64_t n) {
  const uint64_t need = size + n;
  if (need <= capacity) return true;
  if (owner == nullptr) return false;
  if (limit != kNoLimit && need > limit && need - limit > kLimitOvershoot) {
    limit_reached = true;
    return false;
  }
  // Doubling, but never past what the limit allows; with a shared budget, no more than is left
  // of it (all of it at once, so that the last steps do not grow by a few bytes each).
  uint64_t grown = std::max({need, 2 * capacity, kMinGrowth});
  if (limit != kNoLimit) grown = std::min(grown, std::max(need, limit + kLimitOvershoot));
  if (budget != nullptr) {
    const uint64_t taken = take_from_budget(*budget, grown - capacity);
    if (capacity + taken < need) {
      budget->fetch_add(taken, std::memory_order_relaxed);
      limit_reached = true;
      return false;
    }
    grown = capacity + taken;
  }
  owner->resize(size);
  owner->reserve(grown);
  data = owner->data;
  capacity = owner->capacity;
  return true;
}

uint64_t ByteSink::room() const {
  if (owner == nullptr) return capacity - size;
  if (limit == kNoLimit) return kNoLimit;
  const uint64_t most = limit + kLimitOvershoot;
  return most > size ? most - size : 0;
}

void ByteSink::finish() {
  if (owner != nullptr) owner->resize(size);
}

bool StopSignal::requested() {
  if (stopped.load(std::memory_order_relaxed)) return true;
  if (query == nullptr || std::this_thread::get_id() != caller || !query()) return false;
  stopped.store(true, std::memory_order_relaxed);
  return true;
}

void ByteSink::watch(StopSignal* signal) {
  stop = signal;
  next_poll = signal == nullptr ? kNoLimit : size + kStopPollBytes;
}

bool ByteSink::poll_stop() {
  if (stop == nullptr) return false;
  next_poll = size + kStopPollBytes;
  return stop->requested();
}

// ---------------------------------------------------------------------------------------------
// Bit reader

namespace {

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline void copy8(uint8_t* dst, const uint8_t* src) {
  uint64_t v;
  std::memcpy(&v, src, 8);
  std::memcpy(dst, &v, 8);
}

inline void copy16(uint8_t* dst, const uint8_t* src) {
  uint8_t v[16];
  std::memcpy(v, src, 16);
  std::memcpy(dst, v, 16);
}

}  // namespace

// While 8 input bytes remain, one unaligned load tops the buffer up to 56..63 valid bits: the
// word is ORed in above the valid bits, the whole bytes that fitted are counted as consumed, and
// OR-ing 56 into the count is the same as adding those bytes' bits. Near the end of the input
// bytes are taken one at a time, and past the end zero bytes are supplied; the position then
// runs past length * 8, which the block decoder checks.
void BitReader::refill() {
  if (next_byte + 8 <= length) {
    bit_buffer |= load_le64(data + next_byte) << bit_count;
    next_byte += static_cast<uint64_t>(63 - bit_count) / 8;
    bit_count |= 56;
    return;
  }
  while (bit_count <= 56) {
    const uint64_t byte = next_byte < length ? data[next_byte] : 0;
    bit_buffer |= byte << bit_count;
    ++next_byte;
    bit_count += 8;
  }
}

// ---------------------------------------------------------------------------------------------
// Huffman tables
//
// Every table entry is one uint32:
//   bits 0-3   bits to drop from the stream for this entry: the code length L for a root entry
//              (L <= root_bits), root_bits for a link, L - root_bits in a sub-table
//   bits 4-7   kind: 0 literal, 1 base (length base or distance base), 2 end of block,
//              3 link to a sub-table, 4 invalid
//   bits 8-15  extra bits of a base; index bits of a linked sub-table
//   bits 16-31 literal byte, base value, or the index in `entries` of a sub-table's first entry
// A slot that no code reaches holds 0x40: invalid, nothing to drop. Only root entries link, and
// a sub-table never links further, so a code is decoded with at most two reads.

namespace {

enum EntryKind : uint32_t { kLiteral = 0, kBase = 1, kEndOfBlock = 2, kLink = 3, kInvalid = 4 };
constexpr uint32_t kInvalidEntry = kInvalid << 4;

constexpr int kMaxCodeLength = 15;
constexpr int kLiteralRootBits = 10;
constexpr int kDistanceRootBits = 8;
constexpr int kMaxSymbols = 288;

// RFC 1951 section 3.2.5: base and extra bits of the length symbols 257..285 and of the
// distance symbols 0..29.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// RFC 1951 section 3.2.7: the order in which the code-length code lengths are sent.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

inline uint32_t make_entry(uint32_t kind, uint32_t extra, uint32_t value) {
  return (value << 16) | (extra << 8) | (kind << 4);
}

// What a symbol of an alphabet decodes to, without the drop count.
uint32_t symbol_entry(int alphabet, int symbol) {
  if (alphabet == kLiteralLengthAlphabet) {
    if (symbol < 256) return make_entry(kLiteral, 0, static_cast<uint32_t>(symbol));
    if (symbol == 256) return make_entry(kEndOfBlock, 0, 0);
    if (symbol <= 285) return make_entry(kBase, kLengthExtra[symbol - 257], kLengthBase[symbol - 257]);
    return kInvalidEntry;
  }
  if (symbol < 30) return make_entry(kBase, kDistanceExtra[symbol], kDistanceBase[symbol]);
  return kInvalidEntry;
}

// Huffman codes are sent most significant bit first, while the bit buffer delivers the stream
// least significant bit first, so tables are indexed by the bit-reversed code.
inline uint32_t reverse_bits(uint32_t code, int length) {
  uint32_t reversed = 0;
  for (int i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

// Canonical code assignment (RFC 1951 section 3.2.2): codes of each length are consecutive, in
// symbol order, and follow on from the codes of the next shorter length. Returns the reversed
// code of every symbol with a nonzero length.
void canonical_reversed_codes(const uint8_t* lengths, int count, uint16_t* reversed) {
  uint32_t length_count[kMaxCodeLength + 1] = {};
  for (int s = 0; s < count; ++s) ++length_count[lengths[s]];
  length_count[0] = 0;
  uint32_t next_code[kMaxCodeLength + 1] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= kMaxCodeLength; ++bits) {
    code = (code + length_count[bits - 1]) << 1;
    next_code[bits] = code;
  }
  for (int s = 0; s < count; ++s) {
    const int length = lengths[s];
    reversed[s] = length != 0 ? static_cast<uint16_t>(reverse_bits(next_code[length]++, length)) : 0;
  }
}

}  // namespace

// Kraft's inequality: walking down the lengths, `left` counts the codes still unassigned at the
// current length; if it goes negative, more codes were asked for than exist.
bool check_code_lengths(const uint8_t* lengths, int count) {
  int length_count[kMaxCodeLength + 1] = {};
  for (int s = 0; s < count; ++s) {
    if (lengths[s] > kMaxCodeLength) return false;
    ++length_count[lengths[s]];
  }
  int64_t left = 1;
  for (int bits = 1; bits <= kMaxCodeLength; ++bits) {
    left = 2 * left - length_count[bits];
    if (left < 0) return false;
  }
  return true;
}

// Builds a table as described above. A code of length L <= root_bits fills every root slot
// whose low L bits are its reversed code (the bits above belong to the following symbols); a
// longer code goes into the sub-table of the root slot named by its low root_bits bits, which is
// as large as the longest code sharing that slot needs. Incomplete code sets are accepted: the
// slots that no code reaches stay invalid and fail only if the stream uses them.
bool build_huffman_table(const uint8_t* lengths, int count, int root_bits, int alphabet,
                         HuffTable& table) {
  if (count > kMaxSymbols || root_bits > kLiteralRootBits || !check_code_lengths(lengths, count)) {
    return false;
  }
  uint16_t reversed[kMaxSymbols];
  canonical_reversed_codes(lengths, count, reversed);

  const uint32_t root_size = 1u << root_bits;
  const uint32_t root_mask = root_size - 1;
  table.root_bits = root_bits;
  table.entries.assign(root_size, kInvalidEntry);

  // Index bits of the sub-table under each root slot (0: none).
  uint8_t sub_bits[1u << kLiteralRootBits] = {};
  for (int s = 0; s < count; ++s) {
    const int length = lengths[s];
    if (length > root_bits) {
      uint8_t& bits = sub_bits[reversed[s] & root_mask];
      bits = std::max<uint8_t>(bits, static_cast<uint8_t>(length - root_bits));
    }
  }
  for (uint32_t slot = 0; slot < root_size; ++slot) {
    if (sub_bits[slot] == 0) continue;
    const uint32_t offset = static_cast<uint32_t>(table.entries.size());
    table.entries[slot] = (offset << 16) | (uint32_t{sub_bits[slot]} << 8) | (kLink << 4) |
                          static_cast<uint32_t>(root_bits);
    table.entries.resize(offset + (size_t{1} << sub_bits[slot]), kInvalidEntry);
  }

  uint32_t* entries = table.entries.data();
  for (int s = 0; s < count; ++s) {
    const int length = lengths[s];
    if (length == 0) continue;
    const uint32_t entry = symbol_entry(alphabet, s);
    if (length <= root_bits) {
      for (uint32_t i = reversed[s]; i < root_size; i += 1u << length) {
        entries[i] = entry | static_cast<uint32_t>(length);
      }
    } else {
      const uint32_t link = entries[reversed[s] & root_mask];
      const uint32_t offset = link >> 16;
      const uint32_t size = 1u << ((link >> 8) & 0xFF);
      const int sub_length = length - root_bits;
      for (uint32_t i = static_cast<uint32_t>(reversed[s]) >> root_bits; i < size; i += 1u << sub_length) {
        entries[offset + i] = entry | static_cast<uint32_t>(sub_length);
      }
    }
  }
  return true;
}

// RFC 1951 section 3.2.6: literal/length symbols 0-143 have 8-bit codes, 144-255 9 bits,
// 256-279 7 bits and 280-287 8 bits; the 30 distance symbols have 5-bit codes (the codes of
// 30 and 31 stay invalid). Built once per process.
const FixedHuffTables& fixed_huffman_tables() {
  static const FixedHuffTables tables = [] {
    FixedHuffTables t;
    uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    build_huffman_table(lengths, 288, kLiteralRootBits, kLiteralLengthAlphabet, t.literal_length);
    uint8_t distance_lengths[30];
    std::memset(distance_lengths, 5, 30);
    build_huffman_table(distance_lengths, 30, kDistanceRootBits, kDistanceAlphabet, t.distance);
    return t;
  }();
  return tables;
}

// Reads the header of a dynamic block (RFC 1951 section 3.2.7): the counts, the code-length
// code, then the literal/length and distance code lengths run-length coded with it.
bool read_dynamic_tables(BitReader& reader, HuffTable& literal_length, HuffTable& distance) {
  if (reader.bit_count < 14) reader.refill();
  const int hlit = 257 + static_cast<int>(reader.bit_buffer & 31);
  const int hdist = 1 + static_cast<int>((reader.bit_buffer >> 5) & 31);
  const int hclen = 4 + static_cast<int>((reader.bit_buffer >> 10) & 15);
  reader.drop(14);
  if (hlit > 286 || hdist > 30) return false;

  uint8_t code_length_lengths[19] = {};
  for (int i = 0; i < hclen; ++i) {
    if (reader.bit_count < 3) reader.refill();
    code_length_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(reader.bit_buffer & 7);
    reader.drop(3);
  }
  if (!check_code_lengths(code_length_lengths, 19)) return false;

  // The code-length code is at most 7 bits long, so a direct 128-slot table indexed by the next
  // 7 bits decodes it: each slot holds the code's length (low byte; 0 where no code reaches)
  // and its symbol (high byte), filled like the root of a HuffTable.
  uint16_t reversed[19];
  canonical_reversed_codes(code_length_lengths, 19, reversed);
  uint16_t code_length_table[128] = {};
  for (int s = 0; s < 19; ++s) {
    const int length = code_length_lengths[s];
    if (length == 0) continue;
    for (uint32_t i = reversed[s]; i < 128; i += 1u << length) {
      code_length_table[i] = static_cast<uint16_t>((s << 8) | length);
    }
  }

  uint8_t lengths[286 + 30];
  const int total = hlit + hdist;
  int n = 0;
  while (n < total) {
    if (reader.bit_count < 14) reader.refill();
    const uint16_t entry = code_length_table[reader.bit_buffer & 127];
    const int length = entry & 0xFF;
    if (length == 0) return false;
    reader.drop(length);
    const int symbol = entry >> 8;
    if (symbol < 16) {
      lengths[n++] = static_cast<uint8_t>(symbol);
      continue;
    }
    int repeat;
    uint8_t value = 0;
    if (symbol == 16) {
      if (n == 0) return false;
      value = lengths[n - 1];
      repeat = 3 + static_cast<int>(reader.bit_buffer & 3);
      reader.drop(2);
    } else if (symbol == 17) {
      repeat = 3 + static_cast<int>(reader.bit_buffer & 7);
      reader.drop(3);
    } else {
      repeat = 11 + static_cast<int>(reader.bit_buffer & 127);
      reader.drop(7);
    }
    if (n + repeat > total) return false;
    std::memset(lengths + n, value, static_cast<size_t>(repeat));
    n += repeat;
  }
  if (lengths[256] == 0) return false;
  return build_huffman_table(lengths, hlit, kLiteralRootBits, kLiteralLengthAlphabet, literal_length) &&
         build_huffman_table(lengths + hlit, hdist, kDistanceRootBits, kDistanceAlphabet, distance);
}

// ---------------------------------------------------------------------------------------------
// Huffman-coded block data

namespace {

// Output room the fast loop keeps: one iteration writes at most two literals and a match of
// 258 bytes, and a match copy may write up to kCopySlack bytes beyond its end.
constexpr uint64_t kCopySlack = 16;
constexpr uint64_t kFastRoom = 320;
// Input the fast loop keeps: two branch-free refills per iteration read at most 15 bytes ahead.
constexpr uint64_t kFastInput = 16;

inline uint32_t entry_kind(uint32_t e) { return (e >> 4) & 15; }
inline uint32_t entry_drop(uint32_t e) { return e & 15; }
inline uint32_t entry_extra(uint32_t e) { return (e >> 8) & 0xFF; }
inline uint32_t entry_value(uint32_t e) { return e >> 16; }
inline uint64_t low_bits(uint64_t v, uint32_t n) { return v & ((uint64_t{1} << n) - 1); }

// Copies a match of `length` bytes from `distance` bytes back, writing up to kCopySlack - 1
// bytes past its end (the caller guarantees that room).
inline void copy_match_wide(uint8_t* out, uint64_t distance, uint64_t length) {
  const uint8_t* src = out - distance;
  uint8_t* const end = out + length;
  if (distance >= 16) {
    do {
      copy16(out, src);
      out += 16;
      src += 16;
    } while (out < end);
  } else if (distance >= 8) {
    do {
      copy8(out, src);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (distance == 1) {
    const uint64_t fill = uint64_t{*src} * 0x0101010101010101ull;
    do {
      store64(out, fill);
      store64(out + 8, fill);
      out += 16;
    } while (out < end);
  } else {
    // Distances 2 to 7: each word copy is right in its first `distance` bytes, so step by the
    // distance until the pattern is at least 8 bytes long; then a period that is a multiple of
    // the distance and at least 8 allows whole-word copies.
    uint8_t* const start = out;
    do {
      copy8(out, out - distance);
      out += distance;
    } while (out < start + 8 && out < end);
    const uint64_t period = static_cast<uint64_t>(out - start);
    while (out < end) {
      copy8(out, out - period);
      out += 8;
    }
  }
}

enum FastExit { kFastMore, kFastEndOfBlock, kFastError };

}  // namespace

bool decode_huffman_block(BitReader& reader, const HuffTable& literal_length,
                          const HuffTable& distance) {
  ByteSink& sink = *reader.sink;
  const uint32_t* const lit = literal_length.entries.data();
  const uint32_t* const dist = distance.entries.data();
  const uint64_t lit_mask = (uint64_t{1} << literal_length.root_bits) - 1;
  const uint64_t dist_mask = (uint64_t{1} << distance.root_bits) - 1;
  const uint8_t* const in_base = reader.data;
  const uint64_t length = reader.length;

  for (;;) {
    // A sink that can be stopped is asked every kStopPollBytes of output: the fast loop ends at
    // that size (next_poll is kNoLimit for the others), so one long block is no exception.
    if (sink.size >= sink.next_poll && sink.poll_stop()) return false;
    // Fast loop, while plenty of input and output room remain. Growing sinks are grown ahead.
    if (reader.next_byte + kFastInput <= length) {
      if (sink.capacity - sink.size < kFastRoom && sink.owner != nullptr) sink.ensure(kFastRoom);
      if (sink.capacity - sink.size >= kFastRoom) {
        const uint8_t* in = in_base + reader.next_byte;
        const uint8_t* const in_fast_end = in_base + (length - kFastInput);
        uint8_t* const out_base = sink.data;
        uint8_t* out = out_base + sink.size;
        uint8_t* const out_fast_end = out_base + std::min(sink.capacity - kFastRoom, sink.next_poll);
        const uint8_t* const history = out_base + sink.history_floor;
        uint64_t bits = reader.bit_buffer;
        uint32_t count = static_cast<uint32_t>(reader.bit_count);
        FastExit exit = kFastMore;

#define ZORP_REFILL()                                      \
  do {                                                     \
    bits |= load_le64(in) << count;                        \
    in += (63 - count) >> 3;                               \
    count |= 56;                                           \
  } while (0)
#define ZORP_DROP(n)  \
  do {                \
    bits >>= (n);     \
    count -= (n);     \
  } while (0)

        while (in <= in_fast_end && out <= out_fast_end) {
          // After a refill at least 56 bits are held: three literal codes (15 bits each) fit,
          // and so does a length code with its extra bits and a distance code with its extra
          // bits (15 + 5 + 15 + 13 = 48).
          ZORP_REFILL();
          uint32_t e = lit[bits & lit_mask];
          if (entry_kind(e) == kLiteral) {
            ZORP_DROP(entry_drop(e));
            *out++ = static_cast<uint8_t>(entry_value(e));
            e = lit[bits & lit_mask];
            if (entry_kind(e) == kLiteral) {
              ZORP_DROP(entry_drop(e));
              *out++ = static_cast<uint8_t>(entry_value(e));
              e = lit[bits & lit_mask];
              if (entry_kind(e) == kLiteral) {
                ZORP_DROP(entry_drop(e));
                *out++ = static_cast<uint8_t>(entry_value(e));
                continue;
              }
            }
            ZORP_REFILL();
          }
          if (entry_kind(e) == kLink) {
            ZORP_DROP(entry_drop(e));
            e = lit[entry_value(e) + low_bits(bits, entry_extra(e))];
          }
          ZORP_DROP(entry_drop(e));
          const uint32_t kind = entry_kind(e);
          if (kind == kLiteral) {
            *out++ = static_cast<uint8_t>(entry_value(e));
            continue;
          }
          if (kind != kBase) {
            exit = kind == kEndOfBlock ? kFastEndOfBlock : kFastError;
            break;
          }
          const uint32_t match_length = entry_value(e) + static_cast<uint32_t>(low_bits(bits, entry_extra(e)));
          ZORP_DROP(entry_extra(e));
          uint32_t d = dist[bits & dist_mask];
          if (entry_kind(d) == kLink) {
            ZORP_DROP(entry_drop(d));
            d = dist[entry_value(d) + low_bits(bits, entry_extra(d))];
          }
          ZORP_DROP(entry_drop(d));
          if (entry_kind(d) != kBase) {
            exit = kFastError;
            break;
          }
          const uint64_t match_distance = entry_value(d) + low_bits(bits, entry_extra(d));
          ZORP_DROP(entry_extra(d));
          if (match_distance > static_cast<uint64_t>(out - history)) {
            exit = kFastError;
            break;
          }
          copy_match_wide(out, match_distance, match_length);
          out += match_length;
        }
#undef ZORP_REFILL
#undef ZORP_DROP
        reader.next_byte = static_cast<uint64_t>(in - in_base);
        reader.bit_buffer = bits;
        reader.bit_count = static_cast<int32_t>(count);
        sink.size = static_cast<uint64_t>(out - out_base);
        if (exit == kFastEndOfBlock) return true;
        if (exit == kFastError) return false;
        if (reader.next_byte + kFastInput <= length && sink.capacity - sink.size >= kFastRoom) continue;
      }
    }

    // Careful loop: one literal or match per step, every bound checked.
    if (reader.position() > length * 8) return false;
    if (reader.bit_count < 48) reader.refill();
    uint32_t e = lit[reader.bit_buffer & lit_mask];
    if (entry_kind(e) == kLink) {
      reader.drop(static_cast<int>(entry_drop(e)));
      e = lit[entry_value(e) + low_bits(reader.bit_buffer, entry_extra(e))];
    }
    reader.drop(static_cast<int>(entry_drop(e)));
    const uint32_t kind = entry_kind(e);
    if (kind == kLiteral) {
      if (!sink.ensure(1)) return false;
      sink.data[sink.size++] = static_cast<uint8_t>(entry_value(e));
      continue;
    }
    if (kind == kEndOfBlock) return true;
    if (kind != kBase) return false;
    const uint64_t match_length = entry_value(e) + low_bits(reader.bit_buffer, entry_extra(e));
    reader.drop(static_cast<int>(entry_extra(e)));
    uint32_t d = dist[reader.bit_buffer & dist_mask];
    if (entry_kind(d) == kLink) {
      reader.drop(static_cast<int>(entry_drop(d)));
      d = dist[entry_value(d) + low_bits(reader.bit_buffer, entry_extra(d))];
    }
    reader.drop(static_cast<int>(entry_drop(d)));
    if (entry_kind(d) != kBase) return false;
    const uint64_t match_distance = entry_value(d) + low_bits(reader.bit_buffer, entry_extra(d));
    reader.drop(static_cast<int>(entry_extra(d)));
    if (match_distance > sink.size - sink.history_floor) return false;
    if (sink.size + match_length + kCopySlack <= sink.capacity || sink.ensure(match_length + kCopySlack)) {
      copy_match_wide(sink.data + sink.size, match_distance, match_length);
    } else if (sink.ensure(match_length)) {
      uint8_t* out = sink.data + sink.size;
      for (uint64_t i = 0; i < match_length; ++i) out[i] = out[i - match_distance];
    } else {
      return false;
    }
    sink.size += match_length;
  }
}

// ---------------------------------------------------------------------------------------------
// Blocks

RangeResult inflate_blocks(BitReader& reader, uint64_t limit_bit) {
  RangeResult result;
  HuffTable literal_length;
  HuffTable distance;
  ByteSink& sink = *reader.sink;
  const uint64_t end_bit = reader.length * 8;
  uint32_t blocks_unasked = 0;

  for (;;) {
    if (reader.position() >= limit_bit || sink.size >= sink.limit) {
      result.status = kRangeStopped;
      break;
    }
    // Blocks that yield little (stored, empty) are counted too, so that the signal is asked
    // however the input is made up.
    if (sink.stop != nullptr && (sink.size >= sink.next_poll || ++blocks_unasked >= kStopPollBlocks)) {
      blocks_unasked = 0;
      if (sink.poll_stop()) {
        result.status = kRangeFailed;
        break;
      }
    }
    if (reader.bit_count < 3) reader.refill();
    const bool final_block = (reader.bit_buffer & 1) != 0;
    const int type = static_cast<int>((reader.bit_buffer >> 1) & 3);
    reader.drop(3);

    bool ok = false;
    if (type == 0) {
      // Stored: LEN and NLEN on a byte boundary, then LEN bytes copied straight from the input.
      reader.drop(reader.bit_count % 8);
      if (reader.bit_count < 32) reader.refill();
      const uint32_t len = static_cast<uint32_t>(reader.bit_buffer & 0xFFFF);
      const uint32_t nlen = static_cast<uint32_t>((reader.bit_buffer >> 16) & 0xFFFF);
      reader.drop(32);
      if (nlen == (len ^ 0xFFFF)) {
        reader.next_byte -= static_cast<uint64_t>(reader.bit_count / 8);
        reader.bit_buffer = 0;
        reader.bit_count = 0;
        if (reader.next_byte <= reader.length && len <= reader.length - reader.next_byte &&
            sink.ensure(len)) {
          if (len != 0) std::memcpy(sink.data + sink.size, reader.data + reader.next_byte, len);
          sink.size += len;
          reader.next_byte += len;
          ok = true;
        }
      }
    } else if (type == 1) {
      const FixedHuffTables& fixed = fixed_huffman_tables();
      ok = decode_huffman_block(reader, fixed.literal_length, fixed.distance);
    } else if (type == 2) {
      ok = read_dynamic_tables(reader, literal_length, distance) &&
           decode_huffman_block(reader, literal_length, distance);
    }
    if (!ok || reader.position() > end_bit) {
      result.status = kRangeFailed;
      break;
    }
    if (final_block) {
      result.status = kRangeDone;
      break;
    }
    if (reader.position() >= limit_bit) {
      result.status = kRangeStopped;
      break;
    }
  }
  result.bit_position = reader.position();
  return result;
}

}  // namespace zorp
