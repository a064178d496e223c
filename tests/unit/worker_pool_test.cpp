#include "engine/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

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

TEST(WorkerPool, AvailableProcessorsFollowTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(availableProcessors(), static_cast<std::size_t>(CPU_COUNT(&set)));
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

}  // namespace
}  // namespace sparsik
