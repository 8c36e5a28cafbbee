// Work on a few threads: a small pool that runs tasks in the background, and the token
// that abandons a long call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vantrel_platform/locking.hpp"

namespace vantrel_platform::task_pool {

// Cancelled once, from any thread; every wait on it wakes at once.
class CancelToken {
 public:
  void cancel();
  [[nodiscard]] bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sleeps for `duration` or until cancelled; true when cancelled.
  bool wait_for(std::chrono::nanoseconds duration) const;

 private:
  std::atomic<bool> cancelled_{false};
  // Guards no field (the flag is atomic): taken so a waiter between its check and its
  // sleep cannot miss the wake-up.
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

// A fixed number of threads taking tasks in the order they were submitted. The
// destructor runs what is still queued, then joins every thread. Tasks must not throw.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool() VANTREL_EXCLUDES(mutex_);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task) VANTREL_EXCLUDES(mutex_);

 private:
  void work() VANTREL_EXCLUDES(mutex_);

  locking::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_ VANTREL_GUARDED_BY(mutex_);
  bool stopping_ VANTREL_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;  // the constructing thread's, joined by the destructor
};

}  // namespace vantrel_platform::task_pool
