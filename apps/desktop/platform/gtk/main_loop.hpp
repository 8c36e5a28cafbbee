// The GTK main loop on the process's main thread, and the two ways other threads reach it.
#pragma once

#include <chrono>
#include <functional>

namespace vantrel_desktop::gtk::main_loop {

// Prepares GTK on the calling thread, which becomes the main thread. Numbers never follow
// the locale (gtk_disable_setlocale). Returns false when no display can be opened.
bool init(int* argc, char*** argv);

// Whether the caller runs on the main thread.
bool on_main_thread();

// Runs `task` on the main loop soon; from any thread, never waits. Dropped once the loop
// has ended.
void post(std::function<void()> task);

// Runs `task` on the main loop and waits for it. On the main thread it runs at once.
// Returns false, without waiting longer, when `timeout` passes or the loop has ended (the
// task may then never run); never hangs on a loop that is gone.
bool invoke_and_wait(std::function<void()> task, std::chrono::milliseconds timeout);

// Runs the loop until quit; returns the exit code quit was given.
int run();

// Ends the loop with `code`; from any thread. The first code wins.
void quit(int code);

}  // namespace vantrel_desktop::gtk::main_loop
