// Routes the log messages of GLib, GTK and WebKit (in this process) into the shell's own
// logging instead of standard error.
#pragma once

#include <functional>
#include <string_view>

namespace vantrel_desktop::gtk::log_bridge {

using Sink = std::function<void(std::string_view level, std::string_view domain, std::string_view message)>;

// Installs `sink` as GLib's log writer for the rest of the process; call once, before GTK
// starts. Debug messages pass only where GLib itself would show them (G_MESSAGES_DEBUG).
// The sink may be called on any thread and must not log through GLib itself.
void install(Sink sink);

// The level text a GLib level is handed on as: "ERROR", "WARN", "INFO" or "DEBUG".
std::string_view level_text(int glib_level);

}  // namespace vantrel_desktop::gtk::log_bridge
