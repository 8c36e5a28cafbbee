/*
 * Runs each posted closure on the pool's workers and catches anything it throws, logging it as an
 * error so the exception never escapes into the worker.
 */
#include "vantrel_desktop/tasks.hpp"

#include <exception>
#include <utility>

#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::tasks {

void BackgroundTasks::post(std::function<void()> task) {
  pool_.submit([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      logging::error(logging::kTargetLib, "background task failed", {{"error", e.what()}});
    } catch (...) {
      logging::error(logging::kTargetLib, "background task failed",
                     {{"error", "an exception of unknown type"}});
    }
  });
}

}  // namespace vantrel_desktop::tasks
