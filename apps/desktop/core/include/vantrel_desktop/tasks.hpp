// A small pool of worker threads for the shell's background work: the window's task
// commands and the tray's tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vantrel_desktop/ports.hpp"

namespace vantrel_desktop::tasks {

class TaskPool final : public ports::TaskRunner {
 public:
  explicit TaskPool(std::size_t workers = 4);
  // Runs what was posted before, then joins every worker; tasks posted afterwards are
  // destroyed unrun.
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Never blocks. An exception escaping a task is caught and logged, and the worker
  // goes on.
  void post(std::function<void()> task) override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vantrel_desktop::tasks
