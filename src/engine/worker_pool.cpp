#include "engine/worker_pool.h"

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

constexpr std::size_t kMaxThreads = 16;

std::size_t chooseThreadCount() {
  std::size_t count = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  count = std::min(count, kMaxThreads);
  if (const char* setting = std::getenv("SPARSIK_THREADS"); setting != nullptr) {
    const long wanted = std::strtol(setting, nullptr, 10);
    if (wanted >= 1) count = std::min(count, static_cast<std::size_t>(wanted));
  }
  return count;
}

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
    // Only as many workers as there are tasks beside the caller's share take part, so that
    // a loop over a few items does not wake every thread.
    const std::size_t helpers = std::min(workers_.size(), count - 1);
    active_ = helpers;
    tickets_ = helpers;
    error_ = nullptr;
    ++generation_;
    lock.unlock();
    if (helpers == workers_.size()) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
    }
    drain();
    lock.lock();
    // Every task is taken: workers that have not woken yet need not take part. Only those
    // already draining are waited for, so a loaded machine's slow wake-ups cost nothing.
    active_ -= tickets_;
    tickets_ = 0;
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
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (tickets_ == 0) continue;  // enough workers took part in this loop
        --tickets_;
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
  std::size_t active_ = 0;   ///< workers taking part that have not finished yet
  std::size_t tickets_ = 0;  ///< places left for workers in the current loop
  std::size_t generation_ = 0;
  bool stopping_ = false;
  std::exception_ptr error_;
};

Pool& pool() {
  static Pool instance(chooseThreadCount());
  return instance;
}

}  // namespace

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
