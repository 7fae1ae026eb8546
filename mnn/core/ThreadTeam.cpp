#include "mnn/core/ThreadTeam.hpp"

#include <chrono>
#include <climits>
#include <system_error>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <condition_variable>
#endif

namespace MNN {

namespace {

// How long a waiting thread polls before it sleeps: long enough to catch the next loop of a
// network's back-to-back operators, short against a time slice on a busy machine.
constexpr auto kSpin = std::chrono::microseconds(30);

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

// Waits until word != value: polls for kSpin, then sleeps, counting itself in `sleepers`
// while it may be asleep (the waker skips the system call when nobody sleeps).
uint32_t waitChange(std::atomic<uint32_t>& word, uint32_t value, std::atomic<int>& sleepers) {
  uint32_t now = word.load(std::memory_order_acquire);
  if (now != value) return now;
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (int i = 1;; ++i) {
    relax();
    now = word.load(std::memory_order_acquire);
    if (now != value) return now;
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

ThreadTeam::ThreadTeam(int threads) : mSize(threads < 1 ? 1 : threads) {}

ThreadTeam::~ThreadTeam() {
  if (mWorkers.empty()) return;
  mStop.store(true, std::memory_order_seq_cst);
  mGeneration.fetch_add(1, std::memory_order_seq_cst);
  wakeAll(mGeneration);
  for (std::thread& t : mWorkers) t.join();
}

int ThreadTeam::currentMember() { return tMember < 0 ? 0 : tMember; }

void ThreadTeam::start() {
  std::lock_guard<std::mutex> lock(mStartMutex);
  if (mStarted) return;
  mStarted = true;
  mWorkers.reserve(static_cast<size_t>(mSize - 1));
  // A worker that cannot be started leaves the team smaller; the loops still run, on fewer threads.
  for (int member = 1; member < mSize; ++member) {
    try {
      mWorkers.emplace_back(&ThreadTeam::worker, this, member);
    } catch (const std::system_error&) {
      break;
    }
  }
}

void ThreadTeam::work(int member) {
  const int saved = tMember;
  tMember = member;
  for (;;) {
    if (mFailed.load(std::memory_order_relaxed)) break;
    const int64_t task = mNext.fetch_add(1, std::memory_order_relaxed);
    if (task >= mCount) break;
    try {
      mCall(mFn, task, member);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mErrorMutex);
      if (!mError) mError = std::current_exception();
      mFailed.store(true, std::memory_order_relaxed);
    }
  }
  tMember = saved;
}

void ThreadTeam::worker(int member) {
  uint32_t seen = 0;
  for (;;) {
    seen = waitChange(mGeneration, seen, mSleepers);
    if (mStop.load(std::memory_order_acquire)) return;
    work(member);
    if (mPending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      mFinished.fetch_add(1, std::memory_order_seq_cst);
      if (mCallerSleeping.load(std::memory_order_seq_cst) > 0) wakeAll(mFinished);
    }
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
  if (!mStarted) start();
  const int workers = static_cast<int>(mWorkers.size());
  mFn = fn;
  mCall = call;
  mCount = count;
  mNext.store(0, std::memory_order_relaxed);
  mFailed.store(false, std::memory_order_relaxed);
  mError = nullptr;
  if (workers > 0) {
    const uint32_t finished = mFinished.load(std::memory_order_relaxed);
    mPending.store(workers, std::memory_order_relaxed);
    mGeneration.fetch_add(1, std::memory_order_seq_cst);
    if (mSleepers.load(std::memory_order_seq_cst) > 0) wakeAll(mGeneration);
    work(0);
    waitChange(mFinished, finished, mCallerSleeping);
  } else {
    work(0);
  }
  if (mError) {
    std::exception_ptr error = mError;
    mError = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace MNN
