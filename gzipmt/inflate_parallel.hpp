#pragma once
// Decoding one raw deflate stream on several threads: segments that start after byte-aligned
// flush markers (00 00 FF FF) are decoded speculatively with no history and accepted only where
// the decode before them really ended at that bit.

#include <cstdint>
#include <vector>

#include "gzipmt/inflate.hpp"
#include "gzipmt/system_zlib.hpp"

namespace zorp {

struct CopyJob {
  const uint8_t* source = nullptr;
  uint64_t size = 0;
  uint64_t dest_offset = 0;
};

// Working state of one speculative pass over a window of the input.
struct SegmentSet {
  std::vector<uint64_t> split_points;          // byte offsets just after a marker
  std::vector<RangeResult> segment_results;    // one per segment, segment 0 included
  std::vector<GrowBuffer> segment_buffers;     // output of segments 1..n (index 0 unused)
  std::vector<uint8_t> segment_threw;          // the segment's worker ended with an exception
  std::vector<CopyJob> copy_jobs;              // accepted outputs waiting to be appended
  std::atomic<uint64_t>* budget = nullptr;      // room the segments share; null: unbounded
};

// Decodes the bit range from start_bit with either engine (see inflate_blocks for the stop rules).
RangeResult inflate_range(InflateEngine engine, const uint8_t* data, uint64_t length,
                          uint64_t start_bit, uint64_t limit_bit, ByteSink& sink);

// Decodes the deflate stream at the start of data into the sink and finishes the sink. True when
// the final block was decoded; end_bit receives the bit after it (or where a range failed). False
// without touching end_bit or finishing the sink when the sink refuses room for accepted output.
bool inflate_parallel(const uint8_t* data, uint64_t length, ByteSink& sink, int threads,
                      InflateEngine engine, uint64_t& end_bit);

namespace testing_hooks {
// For tests only: the input bytes covered by speculative segments so far in this process.
uint64_t speculative_bytes();
// For tests only: the ranges decoded again on the calling thread after a speculative pass (where
// no segment could be accepted, or a segment's worker threw), so far in this process.
uint64_t redecoded_ranges();
// For tests only: the segment with this index (>= 0) throws std::bad_alloc before decoding,
// once per pass; -1 (the default) turns this off.
void set_failing_segment(int index);
// For tests only: the most storage the speculative segments of one window have held since the
// last call (the answer resets it).
uint64_t speculative_peak_bytes();
}  // namespace testing_hooks

}  // namespace zorp
