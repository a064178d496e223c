// A small pool of threads for data-parallel loops.
#pragma once

#include <cstddef>
#include <functional>

namespace sparsik {

/// What the workers do once a loop of theirs is done: wait for the next one spinning a
/// while (the default, for loops that follow one another closely), or sleep at once, for a
/// caller that goes on to wait for the kernel (a file's writes), which spinning processors
/// slow.
enum class AfterLoop { spin, sleep };

/// Runs `task(0)`, ..., `task(count - 1)` on the process's worker threads and the calling
/// thread, and returns when all have finished; the workers then do `after`. Tasks must be
/// independent; which thread runs which task is not fixed, so a task writes only to what its
/// index owns. The first exception a task throws is rethrown here once every task has ended.
/// Called from within a task, or while another thread's loop holds the pool, it runs its
/// tasks on the calling thread alone; so does every loop of a child process forked after the
/// pool started.
void runParallel(std::size_t count, const std::function<void(std::size_t)>& task,
                 AfterLoop after = AfterLoop::spin);

/// Runs task(first, end) over [0, count) in runs of `perTask` (taken as at least 1) in
/// parallel, as runParallel does, or on the calling thread alone when one run covers it all;
/// no run at all for a count of 0.
template <typename Task>
void runInRuns(std::size_t count, std::size_t perTask, Task&& task) {
  perTask = perTask == 0 ? 1 : perTask;
  const std::size_t runs = (count + perTask - 1) / perTask;
  if (runs == 1) {
    task(std::size_t{0}, count);
    return;
  }
  runParallel(runs, [&](std::size_t r) {
    const std::size_t first = r * perTask;
    task(first, count - first < perTask ? count : first + perTask);
  });
}

/// The number of threads runParallel uses (at least 1): the count given to setParallelism,
/// else the processors the process may run on (its CPU affinity, so that `taskset` and
/// cgroup cpusets are respected), capped by the SPARSIK_THREADS environment setting.
std::size_t parallelism();

/// Sets the number of threads (at least 1; more than kMaxThreads are not started). Takes
/// effect only when called before the pool's first use (the first runParallel or
/// parallelism call); returns false when it came too late and changed nothing.
bool setParallelism(std::size_t threads);

/// The most threads the pool starts, whatever it is asked for.
inline constexpr std::size_t kMaxThreads = 256;

/// The processors the calling process may run on (at least 1).
std::size_t availableProcessors();

namespace detail {
/// For tests of the pool's start and end: starts a pool of `threads` threads of its own (not
/// the process's), runs `loops` loops of `tasks` empty tasks on it, and ends it at once, as
/// the process's pool ends when the program does; returns once every thread has ended.
void runPoolOnce(std::size_t threads, std::size_t loops, std::size_t tasks);
}  // namespace detail

}  // namespace sparsik
