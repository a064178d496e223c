/*
 * Hands one job at a time from an owner to a lazily started thread through a single slot. The
 * mutex guards the slot, the running and stopping flags and the error, and one condition variable
 * signals both directions. pending_ stays outside the lock because only the owner's side touches
 * it.
 */
#include "engine/aside_thread.h"

#include <utility>

namespace sparsik {

AsideThread::~AsideThread() {
  finish();
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void AsideThread::start(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    running_ = true;
  }
  pending_ = true;
  if (thread_.joinable()) {
    changed_.notify_all();
  } else {
    // The first job needs no notify: running_ is already set, so serve's first wait passes at
    // once.
    thread_ = std::thread([this] { serve(); });
  }
}

void AsideThread::wait() {
  if (std::exception_ptr error = awaitJob()) std::rethrow_exception(error);
}

bool AsideThread::busy() {
  if (!pending_) return false;
  std::lock_guard lock(mutex_);
  return running_;
}

void AsideThread::finish() noexcept {
  awaitJob();
}

std::exception_ptr AsideThread::awaitJob() noexcept {
  if (!pending_) return nullptr;
  pending_ = false;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !running_; });
  // Emptying error_ hands each exception over once.
  return std::exchange(error_, nullptr);
}

void AsideThread::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return running_ || stopping_; });
    if (!running_) return;  // stopping, with no job left
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    // Unlocked during the job, so busy can answer without blocking until it ends.
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    job = nullptr;  // what it holds goes before the owner hears the job ended
    lock.lock();
    error_ = std::move(error);
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace sparsik
