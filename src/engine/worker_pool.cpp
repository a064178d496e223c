#include "engine/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace sparsik {
namespace {

// The count setParallelism asked for, 0 when it was not called; read once, when the pool
// starts.
std::atomic<std::size_t> requestedThreads{0};
std::atomic<bool> poolStarted{false};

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

// Runs one loop at a time on a fixed set of workers and the loop's caller: a worker joins a
// loop it was woken for, and takes tasks until none are left.
class Pool {
 public:
  explicit Pool(std::size_t threads) {
    for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  std::size_t size() const { return workers_.size() + 1; }

  void run(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    count_ = count;
    next_.store(0);
    // Only as many workers as there are tasks beyond the caller's first are woken, so that a
    // loop of a few tasks does not stir every thread.
    invited_ = std::min(workers_.size(), count - 1);
    joined_ = 0;
    active_ = 0;
    error_ = nullptr;
    ++generation_;
    lock.unlock();
    for (std::size_t i = 0; i < invited_; ++i) wake_.notify_one();
    drain();
    lock.lock();
    invited_ = joined_;  // the tasks are taken: no worker joins any more
    done_.wait(lock, [this] { return active_ == 0; });
    task_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Takes task indices until none are left.
  void drain() {
    for (std::size_t i; (i = next_.fetch_add(1)) < count_;) {
      try {
        (*task_)(i);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  void work() {
    std::size_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && joined_ < invited_); });
        if (stopping_) return;
        seen = generation_;
        ++joined_;
        ++active_;
      }
      drain();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t invited_ = 0;  ///< workers that may join the current loop
  std::size_t joined_ = 0;   ///< workers that did
  std::size_t active_ = 0;   ///< joined workers still taking tasks
  std::size_t generation_ = 0;
  bool stopping_ = false;
  std::exception_ptr error_;
};

Pool& pool() {
  static Pool instance((poolStarted.store(true), chooseThreadCount()));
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

bool setParallelism(std::size_t threads) {
  if (poolStarted.load()) return false;
  requestedThreads.store(std::max<std::size_t>(threads, 1));
  return true;
}

std::size_t parallelism() {
  return pool().size();
}

void runParallel(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  if (count == 1 || parallelism() == 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  // One loop at a time uses the pool; a loop started on another thread meanwhile runs on
  // its own thread.
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  pool().run(count, task);
}

}  // namespace sparsik
