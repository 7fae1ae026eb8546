#include "mnn/core/ThreadTeam.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <condition_variable>
#endif

namespace MNN {

namespace {

// The low half of a closed work word: above every task number.
constexpr uint64_t kClosed = 0xffffffffu;

// The member number of this thread inside a running loop, -1 outside any.
thread_local int tMember = -1;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

#if defined(__linux__)
// Sleeps while *word == expected (or until woken); returns at once when it differs.
void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void wakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
#else
std::mutex gSleepMutex;
std::condition_variable gSleep;
void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
  std::unique_lock<std::mutex> lock(gSleepMutex);
  gSleep.wait_for(lock, std::chrono::milliseconds(1), [&] { return word.load() != expected; });
}
void wakeAll(std::atomic<uint32_t>&) {
  std::lock_guard<std::mutex> lock(gSleepMutex);
  gSleep.notify_all();
}
#endif

// Waits until word != value: polls for `spin` (or until `resting` is set), then sleeps,
// counting itself in `sleepers` while it may be asleep (the waker skips the system call when
// nobody sleeps).
uint32_t waitChange(std::atomic<uint32_t>& word, uint32_t value, std::atomic<int>& sleepers,
                    std::chrono::microseconds spin, const std::atomic<bool>* resting = nullptr) {
  uint32_t now = word.load(std::memory_order_acquire);
  if (now != value) return now;
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (int i = 1;; ++i) {
    relax();
    now = word.load(std::memory_order_acquire);
    if (now != value) return now;
    if (resting != nullptr && resting->load(std::memory_order_relaxed)) break;
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  for (;;) {
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    now = word.load(std::memory_order_seq_cst);
    if (now == value) sleepWhile(word, value);
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    now = word.load(std::memory_order_acquire);
    if (now != value) return now;
  }
}

}  // namespace

ThreadTeam::ThreadTeam(int threads, std::chrono::microseconds spin) : mSize(threads < 1 ? 1 : threads), mSpin(spin) {}

ThreadTeam::~ThreadTeam() {
  if (mWorkers.empty()) return;
  mStop.store(true, std::memory_order_seq_cst);
  mGeneration.fetch_add(1, std::memory_order_seq_cst);
  wakeAll(mGeneration);
  for (std::thread& t : mWorkers) t.join();
}

int ThreadTeam::currentMember() { return tMember < 0 ? 0 : tMember; }

int ThreadTeam::running() {
  start();
  return 1 + static_cast<int>(mWorkers.size());
}

void ThreadTeam::rest() { mResting.store(true, std::memory_order_relaxed); }

void ThreadTeam::start() {
  std::lock_guard<std::mutex> lock(mStartMutex);
  if (mStarted) return;
  mStarted = true;
  // A worker that cannot be started (the system refuses the thread, or there is no memory for
  // it) leaves the team smaller; the loops still run, on fewer threads.
  try {
    mWorkers.reserve(static_cast<size_t>(mSize - 1));
    for (int member = 1; member < mSize; ++member) mWorkers.emplace_back(&ThreadTeam::worker, this, member);
  } catch (const std::exception&) {
  }
}

void ThreadTeam::work(int member) {
  uint64_t word = mWork.load(std::memory_order_acquire);
  const uint32_t loop = static_cast<uint32_t>(word >> 32);
  // Valid for `loop` whenever a claim below succeeds: the caller closes the work word before it
  // writes the next loop's, and a claim on a closed word fails.
  void* fn = mFn.load(std::memory_order_acquire);
  const Call call = mCall.load(std::memory_order_acquire);
  const int64_t count = mCount.load(std::memory_order_acquire);
  const int saved = tMember;
  tMember = member;
  for (;;) {
    if (static_cast<uint32_t>(word >> 32) != loop) break;
    const int64_t task = static_cast<int64_t>(word & 0xffffffffu);
    if (task >= count) break;
    if (!mWork.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    if (!mFailed.load(std::memory_order_relaxed)) {
      try {
        call(fn, task, member);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        if (!mError) mError = std::current_exception();
        mFailed.store(true, std::memory_order_relaxed);
      }
    }
    if (mDone.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      mFinished.store(loop, std::memory_order_seq_cst);
      if (mCallerSleeping.load(std::memory_order_seq_cst) > 0) wakeAll(mFinished);
    }
    word = mWork.load(std::memory_order_acquire);
  }
  tMember = saved;
}

void ThreadTeam::worker(int member) {
  uint32_t seen = 0;
  for (;;) {
    seen = waitChange(mGeneration, seen, mSleepers, mSpin, &mResting);
    if (mStop.load(std::memory_order_acquire)) return;
    work(member);
  }
}

void ThreadTeam::dispatch(int64_t count, void* fn, Call call) {
  if (count <= 0) return;
  if (tMember >= 0 || mSize == 1 || count == 1) {
    // Nested in a loop, or nothing to share: on this thread, in order.
    const int member = currentMember();
    const int saved = tMember;
    tMember = member;
    try {
      for (int64_t task = 0; task < count; ++task) call(fn, task, member);
    } catch (...) {
      tMember = saved;
      throw;
    }
    tMember = saved;
    return;
  }
  // Task numbers fit the low half of the work word.
  constexpr int64_t kMostTasks = int64_t(1) << 31;
  if (count > kMostTasks) {
    struct Part {
      void* fn;
      Call call;
      int64_t first;
    };
    for (int64_t first = 0; first < count; first += kMostTasks) {
      Part part{fn, call, first};
      dispatch(std::min(kMostTasks, count - first), &part, [](void* p, int64_t task, int member) {
        const Part* q = static_cast<const Part*>(p);
        q->call(q->fn, q->first + task, member);
      });
    }
    return;
  }
  if (!mStarted) start();
  // Closed: no task of the previous loop can be claimed any more by a worker that read it late.
  mWork.store((static_cast<uint64_t>(mLoop) << 32) | kClosed, std::memory_order_relaxed);
  const uint32_t loop = ++mLoop;
  mFn.store(fn, std::memory_order_release);
  mCall.store(call, std::memory_order_release);
  mCount.store(count, std::memory_order_release);
  mDone.store(0, std::memory_order_relaxed);
  mFailed.store(false, std::memory_order_relaxed);
  mError = nullptr;
  mWork.store(static_cast<uint64_t>(loop) << 32, std::memory_order_release);
  if (!mWorkers.empty()) {
    mResting.store(false, std::memory_order_relaxed);
    mGeneration.fetch_add(1, std::memory_order_seq_cst);
    if (mSleepers.load(std::memory_order_seq_cst) > 0) wakeAll(mGeneration);
  }
  work(0);
  // Tasks that other members claimed and are still running.
  if (mFinished.load(std::memory_order_acquire) != loop) {
    uint32_t now = mFinished.load(std::memory_order_acquire);
    while (now != loop) now = waitChange(mFinished, now, mCallerSleeping, mSpin);
  }
  if (mError) {
    std::exception_ptr error = mError;
    mError = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace MNN
