// The shell's background work (the window's task commands and the tray's tasks) on the
// platform's worker pool. The pool itself requires tasks that do not throw; this runner
// is the port over it that catches and logs what a task throws, so one failing task
// never ends the process.
#pragma once

#include <cstddef>
#include <functional>

#include "vantrel_desktop/ports.hpp"
#include "vantrel_platform/task_pool.hpp"

namespace vantrel_desktop::tasks {

class BackgroundTasks final : public ports::TaskRunner {
 public:
  explicit BackgroundTasks(std::size_t workers = 4) : pool_(workers) {}
  // Runs what was posted before, then joins every worker.
  ~BackgroundTasks() override = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Never blocks. An exception escaping a task is caught and logged, and the worker
  // goes on.
  void post(std::function<void()> task) override;

 private:
  vantrel_platform::task_pool::WorkerPool pool_;
};

}  // namespace vantrel_desktop::tasks
