#include "engine/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sparsik {
namespace {

// The count setParallelism asked for, 0 when it was not called; read once, when the pool
// starts.
std::atomic<std::size_t> requestedThreads{0};
std::atomic<bool> poolStarted{false};
// Set in a child forked once the pool had started: the child has none of the pool's workers,
// and their waits, copied into the pool's condition variables, would hold up its first wake
// for good. There every loop runs on the calling thread.
std::atomic<bool> forkedFromPool{false};

void markForkedChild() {
  forkedFromPool.store(true, std::memory_order_relaxed);
}

std::size_t chooseThreadCount() {
  if (const std::size_t requested = requestedThreads.load(); requested != 0) {
    return std::min(requested, kMaxThreads);
  }
  std::size_t count = std::min(availableProcessors(), kMaxThreads);
  if (const char* setting = std::getenv("SPARSIK_THREADS"); setting != nullptr) {
    const long wanted = std::strtol(setting, nullptr, 10);
    if (wanted >= 1) count = std::min(count, static_cast<std::size_t>(wanted));
  }
  return count;
}

// How long a thread that waits for the pool spins before it sleeps. Waking a sleeping thread
// takes a system call and, on a virtual machine, the waking of an idle processor: a loop
// that woke 14 sleeping workers took 130-160 us, where the survey of a million contigs runs
// hundreds of loops a few hundred microseconds apart. Workers that spin join in a few
// microseconds. They spin by yielding the processor, so that a thread of the run's own (the
// writer's, a decoder's) that has work never waits behind one: spinning with the processor's
// pause instruction instead made the writing of a million contigs' 37 MB take 10-33 ms, not
// 8-10.
constexpr std::chrono::microseconds kSpinTime{1000};
// Workers spin between loops only where there are this many threads at least: one or two
// workers wake in a few microseconds, and on two processors spinning gained nothing one
// could measure.
constexpr std::size_t kSpinningPoolThreads = 4;

// Runs one loop at a time on a fixed set of workers and the loop's caller. A loop opens
// `seats_` for as many workers as it has tasks beyond the caller's first: a worker that
// takes a seat takes tasks until none are left, then counts itself `finished_`, which the
// caller waits for, spinning for kSpinTime first. Between loops the workers spin for
// kSpinTime too (see kSpinningPoolThreads), then sleep until the next one.
class Pool {
 public:
  explicit Pool(std::size_t threads)
      : workerSpin_(threads >= kSpinningPoolThreads ? kSpinTime : std::chrono::microseconds(0)) {
    for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  ~Pool() {
    stopping_.store(true);
    generation_.fetch_add(1);
    wakeSleepers(workers_.size());
    for (std::thread& worker : workers_) worker.join();
  }

  std::size_t size() const { return workers_.size() + 1; }

  void run(std::size_t count, const std::function<void(std::size_t)>& task, AfterLoop after) {
    // What the loop's workers read is written before its seats open (a release), which is
    // what a worker's taking a seat reads.
    sleepAfter_.store(after == AfterLoop::sleep, std::memory_order_relaxed);
    task_ = &task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    finished_.store(0, std::memory_order_relaxed);
    const std::size_t invited = std::min(workers_.size(), count - 1);
    seats_.store(invited, std::memory_order_release);
    generation_.fetch_add(1);
    wakeSleepers(invited);
    drain();
    // The tasks are taken: no worker sits down any more.
    const std::size_t joined = invited - seats_.exchange(0);
    auto allFinished = [&] { return finished_.load(std::memory_order_acquire) == joined; };
    if (!spinUntil(allFinished, kSpinTime)) {
      std::unique_lock lock(mutex_);
      callerWaits_.store(true);
      done_.wait(lock, allFinished);
      callerWaits_.store(false);
    }
    task_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Spins until ready() or for `time`; returns ready().
  template <typename Ready>
  bool spinUntil(Ready&& ready, std::chrono::microseconds time) const {
    if (ready()) return true;
    if (time.count() == 0) return false;
    const auto until = std::chrono::steady_clock::now() + time;
    for (unsigned spins = 1;; ++spins) {
      std::this_thread::yield();
      if (ready()) return true;
      if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Wakes up to `most` of the workers that sleep. A worker counts itself among the sleepers
  // before it tests, under the lock, whether the generation it waits for has come, and
  // generation_ changes before this reads the count: either it sees the new generation or
  // it is counted here and woken.
  void wakeSleepers(std::size_t most) {
    const std::size_t sleeping = sleepers_.load();
    if (sleeping == 0) return;
    {
      std::lock_guard lock(mutex_);  // a worker between its test and its wait holds it
    }
    if (most >= sleeping) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i < most; ++i) wake_.notify_one();
    }
  }

  // Takes a seat of the open loop, if one is left.
  bool takeSeat() {
    std::size_t left = seats_.load(std::memory_order_acquire);
    while (left > 0) {
      if (seats_.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  // Takes task indices until none are left.
  void drain() {
    for (std::size_t i; (i = next_.fetch_add(1)) < count_;) {
      try {
        (*task_)(i);
      } catch (...) {
        std::lock_guard lock(errorMutex_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  void work() {
    std::size_t seen = 0;
    for (;;) {
      auto newLoop = [&] { return generation_.load(std::memory_order_acquire) != seen; };
      const auto spin =
          sleepAfter_.load(std::memory_order_relaxed) ? std::chrono::microseconds(0) : workerSpin_;
      if (!spinUntil(newLoop, spin)) {
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, newLoop);
        sleepers_.fetch_sub(1);
      }
      // The end comes as a generation of its own: the flag is read after the generation it
      // came with, so that the end is never taken for a loop whose generation is then
      // waited past for good.
      seen = generation_.load(std::memory_order_acquire);
      if (stopping_.load()) return;
      if (!takeSeat()) continue;
      drain();
      finished_.fetch_add(1);
      // As for the sleepers: the caller says it waits before it tests, under the lock.
      if (callerWaits_.load()) {
        std::lock_guard lock(mutex_);
        done_.notify_one();
      }
    }
  }

  const std::chrono::microseconds workerSpin_;  ///< between loops
  std::vector<std::thread> workers_;
  std::mutex mutex_;       ///< for the sleeping workers and the waiting caller
  std::mutex errorMutex_;  ///< for error_, which tasks write
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> seats_{0};     ///< left for workers in the open loop
  std::atomic<std::size_t> finished_{0};  ///< workers of the loop that took no more tasks
  std::atomic<std::size_t> generation_{0};
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<bool> callerWaits_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sleepAfter_{false};  ///< the last loop's workers sleep once it is done
  std::exception_ptr error_;
};

// Marks the pool started (setParallelism is refused from then on) and returns its threads.
std::size_t startPool() {
  poolStarted.store(true);
  ::pthread_atfork(nullptr, nullptr, markForkedChild);
  return chooseThreadCount();
}

Pool& pool() {
  static Pool instance(startPool());
  return instance;
}

}  // namespace

std::size_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // Affinity unknown (or more processors than a cpu_set_t holds): what the system reports.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void detail::runPoolOnce(std::size_t threads, std::size_t loops, std::size_t tasks) {
  Pool pool(std::clamp<std::size_t>(threads, 1, kMaxThreads));
  const std::function<void(std::size_t)> task = [](std::size_t) {};
  for (std::size_t loop = 0; loop < loops; ++loop) {
    if (tasks > 0) pool.run(tasks, task, loop % 2 == 0 ? AfterLoop::spin : AfterLoop::sleep);
  }
}

bool setParallelism(std::size_t threads) {
  if (poolStarted.load()) return false;
  requestedThreads.store(std::max<std::size_t>(threads, 1));
  return true;
}

std::size_t parallelism() {
  return pool().size();
}

void runParallel(std::size_t count, const std::function<void(std::size_t)>& task, AfterLoop after) {
  if (count == 0) return;
  if (count == 1 || parallelism() == 1 || forkedFromPool.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  // One loop at a time uses the pool; a loop started within it (its caller's tasks are on
  // this thread, a worker's on others) or on another thread meanwhile runs on its own thread.
  // The caller's own mark spares it asking for the lock it holds.
  static std::mutex running;
  thread_local bool holdsPool = false;
  std::unique_lock lock(running, std::defer_lock);
  if (holdsPool || !lock.try_lock()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  holdsPool = true;
  struct Release {
    bool& mark;
    ~Release() { mark = false; }
  } release{holdsPool};
  pool().run(count, task, after);
}

}  // namespace sparsik
