// The CPU backend's threads: the calling thread and a fixed number of workers that it wakes for
// each parallel loop. An idle worker spins only briefly for the next loop, then sleeps in the
// kernel, so a team on a loaded machine gives its cores away instead of competing for them, and
// a team of n threads never has more than n of them running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace MNN {

class ThreadTeam {
 public:
  // A team of `threads` threads in all (at least 1): the caller of run and threads - 1 workers,
  // started at the first loop that can use them. A waiting member polls for `spin` before it
  // sleeps: by default long enough to catch the next loop of a network's back-to-back
  // operators, short against a time slice on a busy machine.
  explicit ThreadTeam(int threads, std::chrono::microseconds spin = std::chrono::microseconds(30));
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  int size() const { return mSize; }

  // Starts the workers now if they have not started, and answers how many threads the team has,
  // the caller included: fewer than size() where the system refused to start one.
  int running();

  // Idle workers stop polling for the next loop and sleep until it comes: for a caller that is
  // about to leave the cores to other work.
  void rest();

  // Calls fn(task, member) once for every task in [0, count), handing tasks out in increasing
  // order to whichever member is free (member 0 is the calling thread, members are below
  // size()); returns when all have finished. The caller waits for the tasks only, never for a
  // worker that has not woken yet: on a busy machine the members that get a core do the work.
  // A call from inside a loop of any team runs its tasks on the calling thread, with that
  // thread's member number. The first exception a task throws is rethrown here once every
  // started task has ended; tasks not yet started then do not run.
  template <class F>
  void run(int64_t count, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    dispatch(count, const_cast<void*>(static_cast<const void*>(&fn)), [](void* f, int64_t task, int member) {
      (*static_cast<Fn*>(f))(task, member);
    });
  }

  // [0, count) in consecutive ranges of `grain` indices (the last one shorter): fn(begin, end,
  // member). With parallel false, or a single range, everything runs on the calling thread.
  template <class F>
  void ranges(int64_t count, int64_t grain, F&& fn, bool parallel = true) {
    if (count <= 0) return;
    grain = grain < 1 ? 1 : grain;
    const int64_t chunks = (count + grain - 1) / grain;
    if (!parallel || chunks == 1 || mSize == 1) {
      fn(int64_t(0), count, currentMember());
      return;
    }
    run(chunks, [&](int64_t chunk, int member) {
      const int64_t begin = chunk * grain;
      fn(begin, begin + grain < count ? begin + grain : count, member);
    });
  }

  // A grain that cuts `count` indices into a few ranges per member (for loops whose iterations
  // cost about the same and whose results do not depend on how they are cut).
  int64_t evenGrain(int64_t count) const {
    const int64_t parts = static_cast<int64_t>(mSize) * 4;
    return count <= parts ? 1 : (count + parts - 1) / parts;
  }

 private:
  using Call = void (*)(void*, int64_t, int);
  void dispatch(int64_t count, void* fn, Call call);
  void start();
  void work(int member);
  void worker(int member);
  static int currentMember();

  const int mSize;
  const std::chrono::microseconds mSpin;
  std::vector<std::thread> mWorkers;
  bool mStarted = false;
  std::mutex mStartMutex;

  // The loop being run: its number (high half) and the next task to hand out (low half), one
  // word, so that a worker that wakes late can only claim tasks of the loop it read.
  alignas(64) std::atomic<uint64_t> mWork{0};
  std::atomic<void*> mFn{nullptr};
  std::atomic<Call> mCall{nullptr};
  std::atomic<int64_t> mCount{0};
  alignas(64) std::atomic<int64_t> mDone{0};
  std::atomic<bool> mFailed{false};
  std::exception_ptr mError;
  std::mutex mErrorMutex;
  uint32_t mLoop = 0;

  // Workers wait for mGeneration to change; the member that ends a loop's last task sets
  // mFinished to the loop's number.
  alignas(64) std::atomic<uint32_t> mGeneration{0};
  std::atomic<int> mSleepers{0};
  std::atomic<bool> mResting{false};
  std::atomic<bool> mStop{false};
  alignas(64) std::atomic<uint32_t> mFinished{0};
  std::atomic<int> mCallerSleeping{0};
};

}  // namespace MNN
