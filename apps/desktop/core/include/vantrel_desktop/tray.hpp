// The tray menu's actions: the handler of its rows (what each one does, on the main
// thread or as a task), the launch-at-login entry behind one of them, and the
// autostart state published into AppState.
//
// Launch at login (launch_agent): on Linux an XDG autostart entry ("<identifier>.desktop"
// in $XDG_CONFIG_HOME/autostart, else ~/.config/autostart); on macOS a per-user launch
// agent ("<identifier>.plist" in ~/Library/LaunchAgents). Launch at login is on exactly
// when that file's metadata can be read; nothing else stores it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "collector_contracts/error.hpp"
#include "collector_embedder/os_dirs.hpp"
#include "vantrel_desktop/connector.hpp"
#include "vantrel_desktop/engine.hpp"
#include "vantrel_desktop/error.hpp"
#include "vantrel_desktop/ports.hpp"
#include "vantrel_desktop/state.hpp"

namespace vantrel_desktop::tray {

namespace launch_agent {

using collector_embedder::os_dirs::Platform;
template <typename T>
using Result = collector_contracts::error::Result<T, error::DesktopError>;
using Status = collector_contracts::error::Status<error::DesktopError>;

inline constexpr std::string_view kProductName = "Vantrel Desktop";

// The running executable's path, before it is made canonical.
using ExeResolver =
    std::function<collector_contracts::error::Result<std::filesystem::path, error::IoError>()>;
// /proc/self/exe's target.
collector_contracts::error::Result<std::filesystem::path, error::IoError> current_exe();

// The launch agent's file content: twenty lines, identifier and path XML-escaped.
std::string plist_text(std::string_view identifier, std::string_view executable);
// The desktop entry's Exec value: the path in double quotes, escaped so that the
// entry's string rules, then the field codes, then the quoting give it back exactly.
std::string desktop_exec_value(std::string_view executable);
// The autostart entry's content.
std::string desktop_entry_text(std::string_view executable);

class LaunchAgent {
 public:
  explicit LaunchAgent(std::string identifier, Platform platform = collector_embedder::os_dirs::kHostPlatform,
                       ExeResolver exe = current_exe)
      : identifier_(std::move(identifier)), platform_(platform), exe_(std::move(exe)) {}

  // The directory that holds the file; nothing is created or tested. Fails with "could
  // not resolve $HOME" without a usable home (an empty HOME counts as unset).
  [[nodiscard]] Result<std::filesystem::path> agents_dir() const;
  [[nodiscard]] Result<std::filesystem::path> file_path() const;
  // True when the file's metadata can be read (links followed, any kind of entry); a
  // failure to read it is false, not an error.
  [[nodiscard]] Result<bool> is_enabled() const;
  // Creates the directory when missing, then writes the file for the canonical path of
  // the running executable, replacing it in one step. Refuses a path that is not UTF-8
  // or holds a control character.
  [[nodiscard]] Status enable() const;
  // Removes the file; nothing to remove is success.
  [[nodiscard]] Status disable() const;

 private:
  std::string identifier_;
  Platform platform_;
  ExeResolver exe_;
};

}  // namespace launch_agent

// Publishes the state found on disk into AppState.autostart, changed or not; a failure
// logs ERROR "autostart: failed to read state" and leaves the state as it was.
void refresh_autostart(const state::AppStateBus& bus, const launch_agent::LaunchAgent& agent);

// What the menu's actions use.
struct TrayContext {
  state::AppStateBus bus;
  engine::EngineHandle engine;
  connector::Connector* connector;
  const launch_agent::LaunchAgent* agent;
  ports::Shell* shell;
  ports::Opener* opener;
  ports::TaskRunner* tasks;
  ports::Updater* updater;  // nothing: the update row only logs its failure
  std::string identifier;   // names the application data directory, for the logs
};

// The menu handler, on the main thread: short work itself (quit, the window, launch at
// login, the dashboard, the logs, Pause), everything that can wait on the network or the
// user as a task. Failures end in one log line each; nothing is shown.
void on_menu_event(const TrayContext& context, std::string_view menu_id);

// A task that makes sure a connection is saved (signing in when none is) and then sends
// `command` to the engine.
void spawn_engine_command(const TrayContext& context, engine::EngineCommand command);

}  // namespace vantrel_desktop::tray
