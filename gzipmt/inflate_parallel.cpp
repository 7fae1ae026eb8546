// Speculative parallel decoding of one deflate stream.
//
// A stream written with flushes holds byte-aligned empty stored blocks (00 00 FF FF) at its
// flush points. The stretch after such a marker is decoded as if a block began there, with no
// history, while the decode before it runs on; a stretch is accepted only where the decode
// before it stopped at exactly its first bit, which happens only at a real block boundary, and
// a decode from a real block boundary with no history either fails or yields exactly the bytes
// of the stream. Everything else is decoded again sequentially with the full history, so the
// result is always that of one sequential decode.
//
// The speculation is bounded to a window ahead of the position reached, growing with it: a
// stream first decodes 1 MiB sequentially, and then windows as long as what has been decoded so
// far (at least 4 MiB) are split and decoded in parallel. A short stream followed by much more
// input (one gzip member of many) thus costs no speculative work beyond its own size.
#include "gzipmt/inflate_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gzipmt/parallel_for.hpp"

namespace zorp {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kSplitMinimum = 4 * kMiB;  // smallest input (and window) worth splitting
constexpr uint64_t kPartMinimum = kMiB;       // smallest part searched for a marker
constexpr uint64_t kPartsPerThread = 8;
constexpr uint64_t kSequentialLead = kMiB;    // decoded before any speculation
constexpr uint64_t kSegmentReserveSlack = 65536;

std::atomic<uint64_t> g_speculative_bytes{0};
std::atomic<uint64_t> g_redecoded_ranges{0};
std::atomic<uint64_t> g_speculative_peak{0};
std::atomic<int> g_failing_segment{-1};

// Byte offsets just after a 00 00 FF FF marker in the window [begin, end) of the input, at most
// one per part, the first part never searched.
std::vector<uint64_t> find_split_points(const uint8_t* data, uint64_t length, uint64_t begin,
                                        uint64_t end, uint64_t after_bit, int threads) {
  std::vector<uint64_t> splits;
  const uint64_t window = end - begin;
  const uint64_t parts = std::min(static_cast<uint64_t>(threads) * kPartsPerThread, window / kPartMinimum);
  if (parts < 2) return splits;
  for (uint64_t l = 1; l < parts; ++l) {
    const uint64_t part_end = begin + (l + 1) * window / parts;
    uint64_t start = std::max<uint64_t>(2, begin + l * window / parts);
    while (start + 1 < part_end) {
      const void* hit = std::memchr(data + start, 0xFF, static_cast<size_t>(part_end - 1 - start));
      if (hit == nullptr) break;
      const uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - data);
      if (data[at + 1] == 0xFF && data[at - 1] == 0 && data[at - 2] == 0) {
        const uint64_t t = at + 2;
        if (t * 8 > after_bit && t < length && (splits.empty() || t > splits.back())) splits.push_back(t);
        break;
      }
      start = at + 1;
    }
  }
  return splits;
}

// Decodes segment i of the set: segment 0 from start_bit into the caller's sink, segment i >= 1
// from split i into its own buffer, each up to the next split (or the window's limit).
void decode_segment(SegmentSet& set, uint64_t i, InflateEngine engine, const uint8_t* data, uint64_t length,
                    uint64_t start_bit, uint64_t window_end, uint64_t window_limit, ByteSink& sink) {
  const std::vector<uint64_t>& splits = set.split_points;
  const size_t n = splits.size();
  // A stopped decode starts no more segments: the calling thread asks the stop signal before
  // each of its segments, the workers read its flag.
  if (sink.stop != nullptr && sink.stop->requested()) return;  // the result stays "failed"
  if (i == 0) {
    set.segment_results[0] = inflate_range(engine, data, length, start_bit, splits[0] * 8, sink);
    return;
  }
  const uint64_t begin = splits[i - 1];
  const uint64_t end = i < n ? splits[i] : std::min(window_end, length);
  g_speculative_bytes.fetch_add(end - begin, std::memory_order_relaxed);
  GrowBuffer& buffer = set.segment_buffers[i];
  // The first guess is bounded by the input; only growth past it draws on the shared budget.
  buffer.reserve((end - begin) * 3 + kSegmentReserveSlack);
  ByteSink segment;
  segment.data = buffer.data;
  segment.capacity = buffer.capacity;
  segment.owner = &buffer;
  segment.budget = set.budget;
  segment.watch(sink.stop);
  set.segment_results[i] =
      inflate_range(engine, data, length, begin * 8, i < n ? splits[i] * 8 : window_limit, segment);
  segment.finish();
}

enum class WindowEnd { kDecoded, kRoomRefused };

// Decodes from start_bit to the first block boundary at or past window_end (or to the end of the
// stream), speculatively in parallel where markers allow. Returns the result of the last range.
WindowEnd decode_window(InflateEngine engine, const uint8_t* data, uint64_t length, uint64_t start_bit,
                        uint64_t window_end, ByteSink& sink, int threads, RangeResult& out) {
  const uint64_t window_limit = window_end >= length ? kNoLimit : window_end * 8;
  SegmentSet set;
  set.split_points = find_split_points(data, length, start_bit / 8, window_end, start_bit, threads);
  const size_t n = set.split_points.size();
  if (n == 0) {
    out = inflate_range(engine, data, length, start_bit, window_limit, sink);
    return WindowEnd::kDecoded;
  }
  // Segment i (1..n) starts at split(i), a byte offset.
  auto split = [&set](size_t i) { return set.split_points[i - 1]; };

  set.segment_results.assign(n + 1, RangeResult{});
  set.segment_buffers.resize(n + 1);
  // Beyond their first guesses (three times their input), the speculative segments together
  // grow by at most what the caller's sink has room for: a stream that expands past a bound
  // fails at the bound however many threads decode it (a segment refused room fails, and its
  // range is decoded again into the caller's sink).
  const uint64_t room = sink.room();
  std::atomic<uint64_t> budget{room};
  if (room != kNoLimit) set.budget = &budget;
  set.segment_threw.assign(n + 1, 0);
  const uint64_t base_size = sink.size;
  const int failing = g_failing_segment.exchange(-1);

  parallel_for(n + 1, threads, [&](uint64_t i) {
    try {
      if (static_cast<int64_t>(i) == failing) throw std::bad_alloc();
      decode_segment(set, i, engine, data, length, start_bit, window_end, window_limit, sink);
    } catch (...) {
      set.segment_threw[i] = 1;
      throw;
    }
  });

  uint64_t held = 0;
  for (const GrowBuffer& b : set.segment_buffers) held += b.capacity;
  uint64_t peak = g_speculative_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_speculative_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }

  RangeResult r = set.segment_results[0];
  if (set.segment_threw[0]) {
    // Segment 0 writes the caller's sink; a worker that could not finish it (an allocation
    // failure, not a decode failure) leaves the range to be decoded again here.
    sink.size = base_size;
    g_redecoded_ranges.fetch_add(1, std::memory_order_relaxed);
    r = inflate_range(engine, data, length, start_bit, split(1) * 8, sink);
  }

  auto run_copies = [&] {
    parallel_for(set.copy_jobs.size(), threads, [&](uint64_t j) {
      const CopyJob& job = set.copy_jobs[j];
      if (job.size != 0) std::memcpy(sink.data + job.dest_offset, job.source, job.size);
    });
    set.copy_jobs.clear();
  };

  size_t next = 1;
  while (r.status == kRangeStopped && r.bit_position < window_limit && sink.size < sink.limit) {
    const uint64_t p = r.bit_position;
    size_t i = next;
    while (i <= n && split(i) * 8 < p) ++i;
    const bool starts_here = i <= n && split(i) * 8 == p;
    if (starts_here && set.segment_results[i].status != kRangeFailed) {
      const uint64_t bytes = set.segment_buffers[i].size;
      if (!sink.ensure(bytes)) return WindowEnd::kRoomRefused;
      set.copy_jobs.push_back(CopyJob{set.segment_buffers[i].data, bytes, sink.size});
      sink.size += bytes;
      next = i + 1;
      r = set.segment_results[i];
      continue;
    }
    next = starts_here ? i + 1 : i;
    run_copies();
    g_redecoded_ranges.fetch_add(1, std::memory_order_relaxed);
    r = inflate_range(engine, data, length, p, next <= n ? split(next) * 8 : window_limit, sink);
  }
  run_copies();
  out = r;
  return WindowEnd::kDecoded;
}

}  // namespace

RangeResult inflate_range(InflateEngine engine, const uint8_t* data, uint64_t length,
                          uint64_t start_bit, uint64_t limit_bit, ByteSink& sink) {
  if (sink.stopped()) return RangeResult{};
  if (engine == kEngineSystemZlib) return inflate_range_zlib(data, length, start_bit, limit_bit, sink);
  BitReader reader;
  reader.data = data;
  reader.length = length;
  reader.next_byte = start_bit / 8;
  reader.sink = &sink;
  reader.refill();
  reader.drop(static_cast<int>(start_bit % 8));
  return inflate_blocks(reader, limit_bit);
}

bool inflate_parallel(const uint8_t* data, uint64_t length, ByteSink& sink, int threads,
                      InflateEngine engine, uint64_t& end_bit) {
  threads = resolve_thread_count(threads);
  RangeResult r;
  if (threads < 2 || length < kSplitMinimum) {
    r = inflate_range(engine, data, length, 0, kNoLimit, sink);
  } else {
    r = inflate_range(engine, data, length, 0, kSequentialLead * 8, sink);
    while (r.status == kRangeStopped && sink.size < sink.limit) {
      if (sink.stop != nullptr && sink.poll_stop()) {
        r.status = kRangeFailed;
        break;
      }
      const uint64_t begin = r.bit_position / 8;
      uint64_t window_end = begin + std::max(kSplitMinimum, begin);
      if (window_end >= length || length - window_end < kSplitMinimum) window_end = length;
      if (decode_window(engine, data, length, r.bit_position, window_end, sink, threads, r) ==
          WindowEnd::kRoomRefused) {
        return false;
      }
    }
  }
  sink.finish();
  end_bit = r.bit_position;
  return r.status == kRangeDone;
}

namespace testing_hooks {
uint64_t speculative_bytes() { return g_speculative_bytes.load(); }
uint64_t redecoded_ranges() { return g_redecoded_ranges.load(); }
uint64_t speculative_peak_bytes() { return g_speculative_peak.exchange(0); }
void set_failing_segment(int index) { g_failing_segment.store(index); }
}  // namespace testing_hooks

}  // namespace zorp
