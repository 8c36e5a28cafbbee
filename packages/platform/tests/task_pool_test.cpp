/*
 * Checks that the worker pool runs every queued task before its destruction finishes, and that a
 * cancel token wakes a waiting thread as soon as another thread cancels it.
 */
#include "vantrel_platform/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel_platform::task_pool {
namespace {

TEST(WorkerPool, RunsEverySubmittedTaskBeforeItIsGone) {
  std::atomic<int> done{0};
  {
    // 50 tasks on 3 workers leave most of them queued when the scope ends, so the destructor must
    // drain the queue.
    WorkerPool pool(3);
    for (int i = 0; i < 50; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(CancelToken, CancelWakesAWaiterAtOnce) {
  CancelToken token;
  // A token nobody has cancelled lets the wait run out and return false.
  EXPECT_FALSE(token.wait_for(std::chrono::milliseconds(1)));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  // The 10-minute limit would stall the run if cancel did not wake the waiter.
  EXPECT_TRUE(token.wait_for(std::chrono::minutes(10)));
  canceller.join();
  EXPECT_TRUE(token.cancelled());
  // Once cancelled, a wait returns true straight away.
  EXPECT_TRUE(token.wait_for(std::chrono::minutes(10)));
}

}  // namespace
}  // namespace vantrel_platform::task_pool
