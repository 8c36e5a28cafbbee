// How the process runs and ends: the exit rules of the event loop.
#pragma once

#include <optional>

namespace vantrel_desktop::lib {

// True when an exit request must be cancelled: one without an exit code, as the toolkit
// raises when the last window closes, so the program stays in the tray. A request with
// a code (the tray's quit, a restart after an update) goes ahead.
bool should_cancel_exit(std::optional<int> exit_code);

// Ends the process with `code` once the log is flushed, without destructors or exit
// handlers, so threads still running cannot turn the exit into a crash.
[[noreturn]] void exit_now(int code);

}  // namespace vantrel_desktop::lib
