#include "vantrel_desktop/tasks.hpp"

#include <exception>

#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::tasks {

TaskPool::TaskPool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;  // destroyed unrun
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      logging::error(logging::kTargetLib, "background task failed", {{"error", e.what()}});
    } catch (...) {
      logging::error(logging::kTargetLib, "background task failed",
                     {{"error", "an exception of unknown type"}});
    }
  }
}

}  // namespace vantrel_desktop::tasks
