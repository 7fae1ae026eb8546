#pragma once
// The decoder's own raw-deflate engine (RFC 1951) and the buffer and result types that the whole
// decoder shares.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace zorp {

// A limit bit or sink limit of all ones means "none".
constexpr uint64_t kNoLimit = ~uint64_t{0};

// A byte buffer managed with realloc and free. It owns its storage.
struct GrowBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;

  GrowBuffer() = default;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  GrowBuffer(GrowBuffer&& other) noexcept;
  GrowBuffer& operator=(GrowBuffer&& other) noexcept;
  ~GrowBuffer();

  // Grows the storage to exactly n bytes when n exceeds the capacity; never shrinks.
  // Throws std::bad_alloc when the storage cannot grow.
  void reserve(uint64_t n);
  void resize(uint64_t n);
};

// A caller's question "should the decode give up?"; see StopSignal.
using DecodeStopQuery = bool (*)();

// How a decode is stopped early. The query is asked only on the thread that began the decode
// (it may be a question that only that thread can ask); once it has said yes, the flag tells
// every worker of the decode. A stopped decode ends as a failed one, with the flag set.
struct StopSignal {
  DecodeStopQuery query = nullptr;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> stopped{false};

  // True once the decode is to stop: asks the query on the calling thread, reads the flag on
  // any other.
  bool requested();
  bool seen() const { return stopped.load(std::memory_order_relaxed); }
};

// A decode that can be stopped asks its signal every kStopPollBytes of one range's output (never
// per symbol), at least every kStopPollBlocks blocks or gzip members however little they yield,
// and before each window and segment of the parallel path.
constexpr uint64_t kStopPollBytes = uint64_t{4} << 20;
constexpr uint32_t kStopPollBlocks = 1024;

// The output window of one decode: a fixed buffer (no owner) or a window over a GrowBuffer.
struct ByteSink {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
  GrowBuffer* owner = nullptr;
  uint64_t limit = kNoLimit;
  // Set when ensure refused to grow the window past the limit.
  bool limit_reached = false;
  // Back-references may not reach below this offset: each gzip member starts its own history,
  // although all members are appended to the same window.
  uint64_t history_floor = 0;
  // Bytes that growth may still take, shared with other sinks (the speculative decodes of one
  // window together may grow by no more than their caller's sink has room for); null: no share.
  std::atomic<uint64_t>* budget = nullptr;
  // The decode's stop signal (null: it cannot be stopped), and the size at which it is next asked.
  StopSignal* stop = nullptr;
  uint64_t next_poll = kNoLimit;

  // Makes room for n more bytes; false when no room can be made. May throw std::bad_alloc.
  bool ensure(uint64_t n);
  // The bytes this sink may still take (its room, or what its limit allows); kNoLimit for none.
  uint64_t room() const;
  // Writes the size back into the owner. Called once a decode into the sink is over.
  void finish();
  // Attaches a stop signal (or none); it is first asked after kStopPollBytes more output.
  void watch(StopSignal* signal);
  // Asks the stop signal now, and next after kStopPollBytes more output; true: give up.
  bool poll_stop();
  // Whether the stop signal has said yes (false without one); asks nothing.
  bool stopped() const { return stop != nullptr && stop->seen(); }
};

enum RangeStatus : int32_t { kRangeDone = 0, kRangeStopped = 1, kRangeFailed = 2 };

// How the decode of a bit range ended, and the absolute bit position where it did.
struct RangeResult {
  int32_t status = kRangeFailed;
  uint64_t bit_position = 0;
};

// Input state of one built-in decode. bit 0 of bit_buffer is the next bit of the stream; bits
// above bit_count may already hold the following input bits (every refill ORs the same values
// over them). The stream position is next_byte * 8 - bit_count.
struct BitReader {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint64_t next_byte = 0;
  uint64_t bit_buffer = 0;
  int32_t bit_count = 0;
  ByteSink* sink = nullptr;

  void refill();
  uint64_t position() const { return next_byte * 8 - static_cast<uint64_t>(bit_count); }
  void drop(int bits) {
    bit_buffer >>= bits;
    bit_count -= bits;
  }
};

// A decoding table for one alphabet: a root table indexed by the next root_bits stream bits,
// followed by its sub-tables. The entry format is described where the tables are built.
struct HuffTable {
  std::vector<uint32_t> entries;
  int32_t root_bits = 0;
};

enum HuffAlphabet : int { kLiteralLengthAlphabet = 0, kDistanceAlphabet = 1 };

struct FixedHuffTables {
  HuffTable literal_length;
  HuffTable distance;
};

bool check_code_lengths(const uint8_t* lengths, int count);
bool build_huffman_table(const uint8_t* lengths, int count, int root_bits, int alphabet,
                         HuffTable& table);
const FixedHuffTables& fixed_huffman_tables();
bool read_dynamic_tables(BitReader& reader, HuffTable& literal_length, HuffTable& distance);
bool decode_huffman_block(BitReader& reader, const HuffTable& literal_length,
                          const HuffTable& distance);

// Decodes blocks from the reader's position until the final block (done), the first block
// boundary at or past limit_bit or the sink's limit (stopped), or an error or a yes of the
// sink's stop signal (failed). The caller prepares the reader: next_byte = start / 8, an empty
// bit buffer, one refill, start % 8 bits dropped.
RangeResult inflate_blocks(BitReader& reader, uint64_t limit_bit);

}  // namespace zorp
