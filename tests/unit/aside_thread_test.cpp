#include "engine/aside_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sparsik {
namespace {

// Jobs run one at a time on one other thread, in the order handed over, each seen whole once
// waited for; a job's exception comes out of the wait after it, once, and the next job runs.
TEST(AsideThread, RunsJobsInTurnOnOneThreadAndRethrowsOnce) {
  AsideThread aside;
  EXPECT_FALSE(aside.pending());
  aside.wait();  // nothing handed over: returns at once
  std::vector<int> done;
  std::vector<std::thread::id> threads;
  for (int job = 0; job < 5; ++job) {
    aside.start([&, job] {
      std::this_thread::sleep_for(std::chrono::milliseconds(job % 2));
      done.push_back(job);
      threads.push_back(std::this_thread::get_id());
    });
    EXPECT_TRUE(aside.pending());
    aside.wait();
    EXPECT_FALSE(aside.pending());
    ASSERT_EQ(done.size(), static_cast<std::size_t>(job + 1));
  }
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const std::thread::id id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
  aside.start([] { throw std::runtime_error("disk full"); });
  EXPECT_THROW(aside.wait(), std::runtime_error);
  aside.wait();  // thrown once only
  bool ran = false;
  aside.start([&] { ran = true; });
  aside.wait();
  EXPECT_TRUE(ran);
}

// finish drops a job's exception; an object that ends with a job pending waits for it, so
// that what the job writes to outlives it.
TEST(AsideThread, FinishAndTheEndWaitForThePendingJob) {
  AsideThread aside;
  aside.start([] { throw std::runtime_error("dropped"); });
  aside.finish();
  EXPECT_FALSE(aside.pending());
  aside.wait();  // nothing left to rethrow
  std::atomic<bool> ended{false};
  {
    AsideThread ending;
    ending.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
  AsideThread unused;  // never started: ends without a thread
}

}  // namespace
}  // namespace sparsik
