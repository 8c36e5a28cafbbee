// Threads: a pool's workers take tasks from its queue; any thread submits. WorkerPool's
// mutex guards the queue and the stop flag, and is never held while a task runs, so a
// task may submit more. A cancel token's mutex is taken alone, for no call out.
#include "vantrel_platform/task_pool.hpp"

#include <algorithm>

namespace vantrel_platform::task_pool {

using locking::Lock;

void CancelToken::cancel() {
  {
    const std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
  }
  woken_.notify_all();
}

bool CancelToken::wait_for(std::chrono::nanoseconds duration) const {
  std::unique_lock lock(mutex_);
  return woken_.wait_for(lock, duration, [this] { return cancelled(); });
}

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
    threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    const Lock lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    const Lock lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      Lock lock(mutex_);
      while (!stopping_ && queue_.empty()) lock.wait(ready_);
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace vantrel_platform::task_pool
