// One thread kept for jobs handed over one at a time beside the thread that hands them over.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace sparsik {

/// Runs jobs on a thread of its own, one at a time, while its owner goes on: for work handed
/// over many times a run (each full buffer of an output), where a thread a job would pay its
/// start and its end each time (tens of microseconds, 37 times for 37 MB written through a
/// 1 MiB buffer). The thread starts with the first job and ends with the object. Only the
/// owner's thread calls start and wait.
class AsideThread {
 public:
  AsideThread() = default;
  AsideThread(const AsideThread&) = delete;
  AsideThread& operator=(const AsideThread&) = delete;
  /// Waits for the job handed over last, as finish does, and ends the thread.
  ~AsideThread();

  /// Hands `job` over, to run on the thread. The job before, if any, must have been waited
  /// for (wait or finish).
  void start(std::function<void()> job);
  /// True from start until wait or finish returns.
  [[nodiscard]] bool pending() const { return pending_; }
  /// True while the job handed over last has not ended: wait would block.
  [[nodiscard]] bool busy();
  /// Waits for the job handed over last, if one is pending, and rethrows what it threw.
  void wait();
  /// Waits as wait does, but drops what the job threw: for an owner that is being torn down
  /// and reports nothing.
  void finish() noexcept;

 private:
  // Waits for the pending job, if any; what it threw, if anything.
  std::exception_ptr awaitJob() noexcept;
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // the job handed over, until the thread takes it
  bool running_ = false;       // a job handed over has not ended yet
  bool stopping_ = false;
  std::exception_ptr error_;  // what the last job threw
  bool pending_ = false;      // the owner's side: a job not waited for
  std::thread thread_;
};

}  // namespace sparsik
