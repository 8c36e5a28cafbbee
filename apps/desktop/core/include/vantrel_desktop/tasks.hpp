// The shell's background work (the window's task commands and the tray's tasks) on the
// platform's task pool. The pool itself requires tasks that do not throw; this runner
// is the port over it that catches and logs what a task throws, so one failing task
// never ends the process.
#pragma once

#include <cstddef>
#include <functional>

#include "vantrel_desktop/ports.hpp"
#include "vantrel_platform/task_pool.hpp"

namespace vantrel_desktop::tasks {

class TaskPool final : public ports::TaskRunner {
 public:
  explicit TaskPool(std::size_t workers = 4) : pool_(workers) {}
  // Runs what was posted before, then joins every worker.
  ~TaskPool() override = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Never blocks. An exception escaping a task is caught and logged, and the worker
  // goes on.
  void post(std::function<void()> task) override;

 private:
  vantrel_platform::task_pool::TaskPool pool_;
};

}  // namespace vantrel_desktop::tasks
