/*
 * Bounded waits for tests. One polls a condition every millisecond up to a deadline. The other
 * runs work on its own thread, waits on a condition variable for it to finish, and otherwise calls
 * unblock before joining.
 */
#include "vantrel_test/deadline.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vantrel_test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The condition is checked before the deadline, so one that already holds returns true even with
  // zero patience.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                     const std::function<void()>& unblock) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // The worker uses locals by reference, so the join below must come before they go out of scope.
  std::thread worker([&] {
    work();
    const std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock lock(mutex);
    in_time = finished.wait_for(lock, limit, [&] { return done; });
  }
  // After a late finish, unblock must make work return, or the join waits forever; the result
  // stays false even if work then finishes.
  if (!in_time) unblock();
  worker.join();
  return in_time;
}

}  // namespace vantrel_test
