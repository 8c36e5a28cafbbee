// How the process runs and ends: the exit rules of the event loop.
#pragma once

#include <optional>

namespace vantrel_desktop::lib {

// The one run event of the event loop the program looks at: a request to leave it, with
// the exit code it carries (if any) and the way to cancel it.
struct ExitRequest {
  std::optional<int> exit_code;
  bool cancelled = false;

  void cancel() { cancelled = true; }
};

// The run-event callback: cancels an exit request without an exit code, as the toolkit
// raises when the last window closes, so the program stays in the tray. A request with
// a code (the tray's quit, a restart after an update) goes ahead.
void on_run_event(ExitRequest& event);

// Ends the process with `code` once the log is flushed, without destructors or exit
// handlers, so threads still running cannot turn the exit into a crash.
[[noreturn]] void exit_now(int code);

}  // namespace vantrel_desktop::lib
