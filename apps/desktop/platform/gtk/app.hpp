// The application's start and run over the GTK adapter: one instance per user, the
// compiled-in context built on a thread of its own, GTK, the window "main" created hidden,
// the core's setup, then the main loop until an exit with a code.
#pragma once

namespace vantrel_desktop::gtk::app {

// Never returns. A second launch asks the running instance to show its window and ends
// with 0; a failed start ends with 101 after one line on standard error; otherwise the
// process ends with the code the tray's quit (0) or a signal to end gave.
[[noreturn]] void run(int argc, char** argv);

}  // namespace vantrel_desktop::gtk::app
