/*
 * Starts the application with a tray menu, a window that answers no command, and logging to
 * standard error. run installs the log bridge, starts GTK, builds the window and the indicator,
 * then runs the main loop until the tray's quit or SIGTERM, and leaves with _exit.
 */
#include "interim_core.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "indicator.hpp"
#include "log_bridge.hpp"
#include "main_loop.hpp"
#include "main_window.hpp"
#include "tray_icon.hpp"

namespace vantrel_desktop::gtk::interim {

namespace {

// Every name is unknown here, so the router answers each page command with "command NAME not
// found".
class NoCommands final : public CommandDispatcher {
 public:
  bool dispatch(std::string_view, std::string_view, const CallOrigin&, Reply) override { return false; }
};

// Writes one line per message, for example "WARN Gtk: text".
void log_line(std::string_view level, std::string_view domain, std::string_view message) {
  std::cerr << level << ' ' << domain << ": " << message << '\n';
}

}  // namespace

std::vector<MenuRow> menu_rows() {
  using K = MenuRow::Kind;
  // Ids repeat: the status rows and "Open Vantrel…" all carry open_window, so clicking any of them
  // shows the window.
  return {
      {K::kItem, "open_window", "○ Not connected", true, false},
      {K::kSeparator, "", "", true, false},
      {K::kItem, "open_window", "Claude Code · —", true, false},
      {K::kItem, "open_window", "Codex · —", true, false},
      {K::kSeparator, "", "", true, false},
      {K::kItem, "open_window", "Open Vantrel…", true, false},
      {K::kItem, "action_reconnect", "Reconnect…", true, false},
      {K::kItem, "action_sync", "Sync now", true, false},
      {K::kItem, "action_pause", "Pause syncing", true, false},
      {K::kSeparator, "", "", true, false},
      {K::kCheckItem, "toggle_autostart", "Start at login", true, true},
      {K::kItem, "open_dashboard", "Open dashboard", true, false},
      {K::kItem, "open_logs", "Open logs", true, false},
      {K::kItem, "action_update", "Update to latest", true, false},
      {K::kSeparator, "", "", true, false},
      {K::kItem, "quit", "Quit Vantrel Desktop", true, false},
  };
}

int run(int argc, char** argv) {
  // Installed before GTK starts, so GTK's messages take this path from initialisation onward.
  log_bridge::install(log_line);
  if (!main_loop::init(&argc, &argv)) {
    std::cerr << "vantrel-desktop: cannot open a display\n";
    return 101;
  }
  NoCommands dispatcher;
  std::unique_ptr<MainWindow> window;
  ShellHooks hooks;
  hooks.on_log = log_line;
  // The window is made before the indicator because the click callback captures it by reference
  // and uses it when a row is clicked.
  window = std::make_unique<MainWindow>(dispatcher, hooks);

  std::string error;
  auto indicator = Indicator::create(
      menu_rows(), tray_icon_png(),
      [&window](const std::string& id) {
        if (id == "open_window") {
          window->show_and_focus();
        } else if (id == "quit") {
          main_loop::quit(0);
        }
      },
      error);
  if (!indicator) {
    std::cerr << "vantrel-desktop: " << error << '\n';
    return 101;
  }
  // SIGTERM ends the loop with code 0, the same as the tray's quit; main_loop::quit ignores every
  // request after the first.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        main_loop::quit(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  window->show_and_focus();
  const int code = main_loop::run();
  indicator.reset();  // removes the icon directory
  // _exit runs no destructors and flushes no stdio buffers, so pending output is flushed here.
  std::fflush(nullptr);
  // Worker threads of the toolkit may still run; leave without unwinding them.
  _exit(code);
}

}  // namespace vantrel_desktop::gtk::interim
