/*
 * Lays out buffers with known lifetimes in one arena and measures how much memory is alive at
 * once. add() records each buffer with its size rounded up to kAlignment and returns its index as
 * the id. plan() then gives every buffer an offset and returns the arena size. peakLive() gives
 * the largest total alive at one tick, which no plan can go below.
 */
#include "mnn/core/MemoryPlanner.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace MNN {

int MemoryPlanner::add(size_t bytes, int64_t start, int64_t end) {
  // Rounds up to a multiple of 64, so 100 bytes becomes 128 and every offset that plan() builds
  // from these sizes stays aligned; a zero-byte buffer still takes 64.
  const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  mBuffers.push_back(Buffer{rounded == 0 ? kAlignment : rounded, start, end, 0});
  return static_cast<int>(mBuffers.size() - 1);
}

size_t MemoryPlanner::plan() {
  std::vector<size_t> order(mBuffers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    if (mBuffers[a].bytes != mBuffers[b].bytes) return mBuffers[a].bytes > mBuffers[b].bytes;
    return mBuffers[a].start < mBuffers[b].start;
  });
  std::vector<size_t> placed;
  size_t arena = 0;
  std::vector<std::pair<size_t, size_t>> busy;  // [offset, end) of overlapping placed buffers
  for (size_t id : order) {
    Buffer& buffer = mBuffers[id];
    busy.clear();
    for (size_t other : placed) {
      const Buffer& o = mBuffers[other];
      // Lifetimes are inclusive, so a buffer ending at tick 5 still conflicts with one starting at
      // 5.
      if (o.start <= buffer.end && buffer.start <= o.end) busy.emplace_back(o.offset, o.offset + o.bytes);
    }
    std::sort(busy.begin(), busy.end());
    size_t candidate = 0;
    // Walks the conflicting ranges in offset order and stops at the first gap that fits. With busy
    // [0,128) and [256,320) and 64 bytes, the candidate moves to 128, and 256 ≥ 192 ends the walk
    // at offset 128.
    for (const auto& range : busy) {
      if (range.first >= candidate + buffer.bytes) break;
      candidate = std::max(candidate, range.second);
    }
    buffer.offset = candidate;
    arena = std::max(arena, candidate + buffer.bytes);
    placed.push_back(id);
  }
  return arena;
}

size_t MemoryPlanner::peakLive() const {
  std::map<int64_t, long long> delta;
  for (const Buffer& b : mBuffers) {
    delta[b.start] += static_cast<long long>(b.bytes);
    // Each buffer adds its size at start and takes it off at end + 1. A buffer ending at the int64
    // maximum never takes it off, which avoids overflowing end + 1. For A (128, ticks 0–2) and B
    // (64, ticks 1–3), the running sums are 128, 192, 64 and 0, so the peak is 192.
    if (b.end < std::numeric_limits<int64_t>::max()) delta[b.end + 1] -= static_cast<long long>(b.bytes);
  }
  long long live = 0;
  long long peak = 0;
  for (const auto& step : delta) {
    live += step.second;
    peak = std::max(peak, live);
  }
  return static_cast<size_t>(peak);
}

}  // namespace MNN
