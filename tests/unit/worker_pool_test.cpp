#include "engine/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sparsik {
namespace {

// A loop really is shared out: each task waits until all have started, which only happens
// when they run on as many threads. (The wait ends after a while, so a fault fails the test
// instead of hanging it.)
TEST(WorkerPool, LoopsRunOnSeveralThreads) {
  // CTest runs each test in its own process, so the pool starts here.
  if (!setParallelism(4)) GTEST_SKIP() << "the pool was started by an earlier test";
  EXPECT_EQ(parallelism(), 4u);
  EXPECT_FALSE(setParallelism(2)) << "the pool has started";
  EXPECT_EQ(parallelism(), 4u);
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> started{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    runParallel(4, [&](std::size_t) {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      ++started;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started.load() < 4 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
      }
    });
    EXPECT_EQ(threads.size(), 4u) << "round " << round;
  }
}

// A loop started while the pool is busy (inside a task, or on another thread) runs all its
// tasks on its own thread.
TEST(WorkerPool, LoopsWithinLoopsAndFromOtherThreadsRunEveryTask) {
  std::atomic<int> inner{0};
  runParallel(8, [&](std::size_t) { runParallel(5, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 40);
  std::atomic<int> total{0};
  auto loops = [&] {
    for (int round = 0; round < 200; ++round) runParallel(16, [&](std::size_t) { ++total; });
  };
  std::thread other(loops);
  loops();
  other.join();
  EXPECT_EQ(total.load(), 2 * 200 * 16);
}

TEST(WorkerPool, AvailableProcessorsFollowTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(availableProcessors(), static_cast<std::size_t>(CPU_COUNT(&set)));
  // Narrowed to one processor, as `taskset -c 0` does, whatever the machine has.
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t narrowed = availableProcessors();
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(narrowed, 1u);
}

TEST(WorkerPool, TheFirstExceptionComesBackOnceEveryTaskHasEnded) {
  std::atomic<int> ran{0};
  EXPECT_THROW(runParallel(64,
                           [&](std::size_t i) {
                             ++ran;
                             if (i % 10 == 3) throw std::runtime_error("task");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 64);
}

// Loops one after another, some at once, some a little apart, some after a pause in which the
// waiting workers go to sleep: every task runs once, sees what the caller wrote before the
// loop, and the caller sees what every task wrote (plain memory, which only the pool's own
// hand-over orders; ThreadSanitizer checks that it does).
void runLoopsSpacedApart() {
  for (int round = 0; round < 240; ++round) {
    const std::size_t count = 2 + static_cast<std::size_t>(round) % 37;
    std::vector<int> written(count, -1);
    const int stamp = round * 1000;
    runParallel(count, [&](std::size_t i) { written[i] = stamp + static_cast<int>(i); });
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(written[i], stamp + static_cast<int>(i)) << "round " << round << ", task " << i;
    }
    if (round % 3 == 1) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (std::chrono::steady_clock::now() < until) {
      }
    } else if (round % 3 == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      const auto before = std::chrono::steady_clock::now();
      // The workers sleep by now: a loop must wake as many as it has tasks for.
      const std::size_t tasks = std::min<std::size_t>(parallelism(), 4);
      std::atomic<std::size_t> started{0};
      runParallel(tasks, [&](std::size_t) {
        ++started;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started.load() < tasks && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::yield();
        }
      });
      // Run one after another, each task would wait its 5 s out.
      ASSERT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4))
          << "round " << round << ": the sleeping workers were not woken";
    }
  }
}

// The processor time the process's other threads have taken.
std::chrono::microseconds otherThreadsTime() {
  auto total = [](int who) {
    rusage usage{};
    getrusage(who, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  return total(RUSAGE_SELF) - total(RUSAGE_THREAD);
}

// Workers with no loop to run sleep: over 400 ms without one, a pool of a few threads takes
// a few milliseconds of processor time (the spin before they sleep, counted in ticks), where
// a worker that polled would take a large share of the 400 ms even on a busy machine.
void expectIdleWorkersToSleep() {
  runParallel(8, [](std::size_t) {});
  const std::chrono::microseconds before = otherThreadsTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(otherThreadsTime() - before, std::chrono::milliseconds(25));
}

TEST(WorkerPool, LoopsRunWhetherTheWorkersSpinOrSleep) {
  setParallelism(4);  // unless an earlier test started the pool
  runLoopsSpacedApart();
  expectIdleWorkersToSleep();
}

// Loops after which the workers sleep at once, in turn with loops after which they spin and
// with pauses, run every task: a sleeping worker is woken for the next loop, and one still
// spinning takes it.
TEST(WorkerPool, LoopsAfterWhichTheWorkersSleepRunEveryTask) {
  setParallelism(4);  // unless an earlier test started the pool
  std::atomic<std::size_t> total{0};
  std::size_t expected = 0;
  for (std::size_t round = 0; round < 300; ++round) {
    const std::size_t tasks = 1 + round % 9;
    runParallel(
        tasks, [&](std::size_t t) { total += t + 1; },
        round % 3 == 0 ? AfterLoop::spin : AfterLoop::sleep);
    expected += tasks * (tasks + 1) / 2;
    if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(total.load(), expected);
}

// One thread (`--threads 1`): no worker, every task on the caller.
TEST(WorkerPool, OneThreadRunsEveryTaskOnTheCaller) {
  if (!setParallelism(1)) GTEST_SKIP() << "the pool was started by an earlier test";
  EXPECT_EQ(parallelism(), 1u);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  runParallel(8, [&](std::size_t) {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Two threads: the worker sleeps between loops rather than spin.
TEST(WorkerPool, LoopsRunWithOneWorkerThatSleepsBetweenThem) {
  if (!setParallelism(2)) GTEST_SKIP() << "the pool was started by an earlier test";
  runLoopsSpacedApart();
  expectIdleWorkersToSleep();
}

// A child forked from a process whose pool has started has none of its workers: its loops
// run every task on its one thread, whatever the workers were doing at the fork (spinning,
// going to sleep, asleep), and the parent's pool goes on as before. Each child ends itself by
// an alarm rather than hang where a loop waits for the workers it lacks.
TEST(WorkerPool, AForkedChildRunsItsLoopsOnItsOneThread) {
  setParallelism(4);  // unless an earlier test started the pool
  if (parallelism() == 1) GTEST_SKIP() << "a pool of one thread has no workers to lack";
  for (int round = 0; round < 40; ++round) {
    runParallel(2 + static_cast<std::size_t>(round) % 5, [](std::size_t) {});
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);
      std::vector<int> ran(64, 0);
      std::vector<int> expected(64, 0);
      const std::thread::id self = std::this_thread::get_id();
      bool elsewhere = false;
      for (const std::size_t count : {2, 3, 64}) {
        for (std::size_t i = 0; i < count; ++i) ++expected[i];
        runParallel(count, [&](std::size_t i) {
          ++ran[i];
          if (std::this_thread::get_id() != self) elsewhere = true;
        });
      }
      ::_exit(ran == expected && !elsewhere ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "round " << round << ": the child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
  std::atomic<std::size_t> tasks{0};
  runParallel(100, [&](std::size_t) { ++tasks; });
  EXPECT_EQ(tasks.load(), 100u);
}

// More threads than processors: the spinning workers must leave room for those they wait for.
TEST(WorkerPool, LoopsRunWithMoreThreadsThanProcessors) {
  if (!setParallelism(2 * availableProcessors() + 2)) {
    GTEST_SKIP() << "the pool was started by an earlier test";
  }
  runLoopsSpacedApart();
}

// A pool ends as soon as its last loop does, as the process's pool does at the program's
// end: a worker that has just seen a new generation must not take the end for a loop it
// then waits for. Many short-lived pools of more threads than processors (1,000, or as many
// as 3 s take under a sanitizer), so that workers are often interrupted between their steps;
// each pool must end within 30 s (a fault hangs its round, which the test reports instead of
// hanging itself). Before the fault was mended, one round in about a hundred hung.
TEST(WorkerPool, APoolEndsRightAfterItsLastLoop) {
  using Clock = std::chrono::steady_clock;
  const std::size_t threads = 2 * availableProcessors() + 2;
  std::atomic<std::size_t> rounds{0};
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    const auto until = Clock::now() + std::chrono::seconds(3);
    for (std::size_t round = 0; round < 1000 && Clock::now() < until && !stop; ++round) {
      detail::runPoolOnce(threads, 1 + round % 3, threads);
      ++rounds;
    }
    stop = true;
  });
  std::size_t seen = 0;
  auto lastProgress = Clock::now();
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (rounds.load() != seen) {
      seen = rounds.load();
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > std::chrono::seconds(30)) {
      ADD_FAILURE() << "a pool did not end, in round " << seen;
      std::_Exit(1);  // its threads wait for ever: the runner cannot be joined
    }
  }
  runner.join();
  EXPECT_GT(rounds.load(), 0u);
}

// Runs cover every index once, in pieces of at most the run size, whatever the sizes.
TEST(WorkerPool, RunsCoverEveryIndexOnce) {
  for (std::size_t count : {0, 1, 2, 7, 64, 1000}) {
    for (std::size_t perTask : {0, 1, 3, 64, 999, 5000}) {
      std::vector<std::atomic<int>> seen(count);
      std::atomic<std::size_t> longest{0};
      std::atomic<int> runs{0};
      runInRuns(count, perTask, [&](std::size_t first, std::size_t end) {
        ++runs;
        ASSERT_LE(first, end);
        ASSERT_LE(end, count);
        std::size_t now = longest.load();
        while (end - first > now && !longest.compare_exchange_weak(now, end - first)) {
        }
        for (std::size_t i = first; i < end; ++i) ++seen[i];
      });
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(seen[i].load(), 1) << count << " in runs of " << perTask << ", index " << i;
      }
      EXPECT_LE(longest.load(), std::max<std::size_t>(perTask, 1)) << count << " " << perTask;
      // No input, no run: a run of nothing would still index past its owner's tables.
      if (count == 0) {
        EXPECT_EQ(runs.load(), 0) << perTask;
      }
    }
  }
}

}  // namespace
}  // namespace sparsik
