/*
 * Cancels run-loop exit requests that carry no exit code, and exits the process at once after
 * flushing logs and stdio.
 */
#include "vantrel_desktop/lib.hpp"

#include <unistd.h>

#include <cstdio>

#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::lib {

void on_run_event(ExitRequest& event) {
  if (!event.exit_code.has_value()) event.cancel();
}

void exit_now(int code) {
  logging::flush();
  // _exit skips atexit handlers and stdio flushing, so both flushes must come first.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace vantrel_desktop::lib
