// Places buffers with known lifetimes in one arena: buffers whose lifetimes overlap never share
// bytes; the others reuse them. Largest buffers are placed first, each at the lowest offset that
// is free for its whole lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace MNN {

class MemoryPlanner {
 public:
  static constexpr size_t kAlignment = 64;

  // A buffer of `bytes` that lives from `start` to `end` (inclusive clock ticks); its id.
  int add(size_t bytes, int64_t start, int64_t end);
  void setEnd(int id, int64_t end) { mBuffers[static_cast<size_t>(id)].end = end; }

  // Assigns offsets; returns the arena size.
  size_t plan();
  size_t offset(int id) const { return mBuffers[static_cast<size_t>(id)].offset; }

  // The largest sum of sizes of buffers alive at one moment (a lower bound of the arena).
  size_t peakLive() const;

  void clear() { mBuffers.clear(); }
  size_t count() const { return mBuffers.size(); }

 private:
  struct Buffer {
    size_t bytes;
    int64_t start;
    int64_t end;
    size_t offset;
  };
  std::vector<Buffer> mBuffers;
};

}  // namespace MNN
