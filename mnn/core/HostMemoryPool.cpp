#include "mnn/core/HostMemoryPool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "mnn/core/StopQuery.hpp"
#include "mnn/core/TensorUtils.hpp"

namespace MNN {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Blocks from this size on are worth huge pages.
constexpr size_t kLargeBlock = size_t{8} << 20;
// Blocks from this size on are faulted in on all of the team's threads.
constexpr size_t kParallelTouch = size_t{1} << 20;
// Each thread asks whether to stop after this much of its share: on a virtual machine fresh
// pages can come in as slowly as 0.4 GB/s, and a large session's block takes seconds.
constexpr size_t kStopCheck = size_t{64} << 20;

struct Pool {
  std::mutex lock;
  std::vector<HostBlock> idle;
  ~Pool() {
    for (const HostBlock& b : idle) TensorUtils::alignedFree(b.data);
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

std::atomic<int> gFill{0};

// Asks for transparent huge pages over the whole 2 MiB pages inside the block. Advice only: where
// the kernel says no, the block keeps small pages.
void adviseHugePages(uint8_t* data, size_t bytes) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / kHugePage * kHugePage;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Faults the pages of a fresh block in on all of the team's threads at once, each its own
// contiguous share: one write per page when nothing needs to be filled, else `value` over every
// byte. (The session's own team, not OpenMP's: where OpenMP cannot start a thread it ends the
// process, the team carries on with the threads it has.) Without a fill the touch only saves
// page faults later, so a stop request ends it early; a test's fill always completes.
void touchParallel(uint8_t* data, size_t bytes, ThreadTeam* team, uint8_t value) {
  constexpr size_t kPage = 4096;
  const int64_t n = bytes >= kParallelTouch && team != nullptr ? team->size() : 1;
  auto touch = [&](int64_t part, int) {
    const size_t first = bytes / static_cast<size_t>(n) * static_cast<size_t>(part);
    const size_t last = part + 1 == n ? bytes : bytes / static_cast<size_t>(n) * static_cast<size_t>(part + 1);
    if (value != 0) {
      std::memset(data + first, value, last - first);
      return;
    }
    for (size_t begin = first; begin < last; begin += kStopCheck) {
      if (begin != first && stopRequested()) return;
      const size_t end = std::min(last, begin + kStopCheck);
      for (size_t i = begin; i < end; i += kPage) data[i] = 0;
    }
  };
  if (n == 1) {
    touch(0, 0);
  } else {
    team->run(n, touch);
  }
}

}  // namespace

HostBlock HostMemoryPool::acquire(size_t bytes, ThreadTeam* team, bool keepIdle) {
  const size_t want = std::max<size_t>(bytes, 64);
  HostBlock block;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    // The smallest idle block that fits without holding more than twice what is asked for.
    auto best = p.idle.end();
    for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
      if (it->bytes >= want && it->bytes / 2 <= want && (best == p.idle.end() || it->bytes < best->bytes)) best = it;
    }
    if (best != p.idle.end()) {
      block = *best;
      p.idle.erase(best);
    } else if (!keepIdle) {
      // Nothing fits: what is idle would only add to the peak beside the fresh block.
      for (const HostBlock& b : p.idle) TensorUtils::alignedFree(b.data);
      p.idle.clear();
    }
  }
  const uint8_t fill = static_cast<uint8_t>(gFill.load());
  if (block.data != nullptr) {
    if (fill != 0) touchParallel(block.data, block.bytes, team, fill);
    return block;
  }
  block.data = static_cast<uint8_t*>(TensorUtils::alignedAlloc(want));
  if (block.data == nullptr) return HostBlock{};
  block.bytes = want;
  if (want >= kLargeBlock) adviseHugePages(block.data, want);
  touchParallel(block.data, want, team, fill);
  return block;
}

void HostMemoryPool::release(HostBlock block) noexcept {
  if (block.data == nullptr) return;
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  // Called from destructors: where the list cannot grow, the block goes back to the system.
  try {
    p.idle.push_back(block);
  } catch (...) {
    TensorUtils::alignedFree(block.data);
  }
}

void HostMemoryPool::trim() {
  std::vector<HostBlock> idle;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    idle.swap(p.idle);
  }
  for (const HostBlock& b : idle) TensorUtils::alignedFree(b.data);
}

size_t HostMemoryPool::idleBytes() {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  size_t total = 0;
  for (const HostBlock& b : p.idle) total += b.bytes;
  return total;
}

void HostMemoryPool::setFillForTesting(uint8_t value) { gFill.store(value); }

}  // namespace MNN
