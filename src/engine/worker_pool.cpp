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

// Runs loops on a fixed set of workers. Loops started at once, on several threads or within
// a task, each take their share of the workers that are free: a worker joins any loop that
// has tasks left and room for another thread.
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
    Loop loop(task, count);
    // Only as many workers as there are tasks beyond the caller's first are asked, so that a
    // loop of a few tasks does not stir every thread.
    const std::size_t invited = std::min(workers_.size(), count - 1);
    {
      std::lock_guard lock(mutex_);
      loop.invited = invited;
      open_.push_back(&loop);
    }
    for (std::size_t i = 0; i < invited; ++i) wake_.notify_one();
    drain(loop);
    std::unique_lock lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), &loop));  // the tasks are all taken
    done_.wait(lock, [&] { return loop.active == 0; });
    if (loop.error) std::rethrow_exception(loop.error);
  }

 private:
  struct Loop {
    Loop(const std::function<void(std::size_t)>& t, std::size_t n) : task(t), count(n) {}
    const std::function<void(std::size_t)>& task;
    const std::size_t count;
    std::atomic<std::size_t> next{0};
    std::size_t invited = 0;  ///< workers that may still join
    std::size_t active = 0;   ///< joined workers still taking tasks
    std::exception_ptr error;
  };

  // Takes the loop's task indices until none are left.
  void drain(Loop& loop) {
    for (std::size_t i; (i = loop.next.fetch_add(1)) < loop.count;) {
      try {
        loop.task(i);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!loop.error) loop.error = std::current_exception();
      }
    }
  }

  // The first loop a worker may join, or null; called with the mutex held.
  Loop* joinable() const {
    for (Loop* loop : open_) {
      if (loop->invited > 0 && loop->next.load() < loop->count) return loop;
    }
    return nullptr;
  }

  void work() {
    for (;;) {
      Loop* loop = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || (loop = joinable()) != nullptr; });
        if (stopping_) return;
        --loop->invited;
        ++loop->active;
      }
      drain(*loop);
      std::lock_guard lock(mutex_);
      if (--loop->active == 0) done_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Loop*> open_;  ///< loops whose callers have not yet taken their last task
  bool stopping_ = false;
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
  pool().run(count, task);
}

}  // namespace sparsik
