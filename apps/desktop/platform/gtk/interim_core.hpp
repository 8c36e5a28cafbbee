// A stand-in for the shell core until the core's setup is wired to this adapter: the tray
// rows of the menu, the window's first-run rule (always shown: nothing here reads a
// connection) and a dispatcher that knows no command. Replaced by the core's setup.
#pragma once

#include <vector>

#include "ports.hpp"

namespace vantrel_desktop::gtk::interim {

// The tray menu rows, top to bottom: twelve rows and four separators.
std::vector<MenuRow> menu_rows();

// Starts the application on the calling (main) thread; returns the exit status.
int run(int argc, char** argv);

}  // namespace vantrel_desktop::gtk::interim
