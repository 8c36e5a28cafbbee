// The tray menu as data: its twelve rows and four separators, the six rows the refresh
// rewrites, and the refresh that keeps those rows in step with the application state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/state.hpp"

namespace vantrel_desktop::menu {

enum class RowKind { Item, CheckItem, Separator };

// The rows the refresh rewrites (the menu's handles on them).
enum class Handle { Status, Claude, Codex, Pause, Autostart, Update };

struct Row {
  RowKind kind;
  std::string_view id;    // empty for a separator
  std::string_view text;  // the initial text
  bool checked;           // the initial check mark of a check item
  std::optional<Handle> handle;
};

// Menu ids; several rows share "open_window".
inline constexpr std::string_view kOpenWindow = "open_window";
inline constexpr std::string_view kReconnect = "action_reconnect";
inline constexpr std::string_view kSync = "action_sync";
inline constexpr std::string_view kPause = "action_pause";
inline constexpr std::string_view kToggleAutostart = "toggle_autostart";
inline constexpr std::string_view kOpenDashboard = "open_dashboard";
inline constexpr std::string_view kOpenLogs = "open_logs";
inline constexpr std::string_view kUpdate = "action_update";
inline constexpr std::string_view kQuit = "quit";

inline constexpr std::string_view kTrayId = "vantrel-tray";
inline constexpr std::string_view kTooltip = "Vantrel Desktop";

// Top to bottom: every row is created enabled and without a shortcut.
std::span<const Row> rows();

// The built menu's operations on the six rows. The toolkit's adapter carries each out on
// its main thread and waits for it; any may fail (while the application shuts down).
class MenuSink {
 public:
  virtual ~MenuSink() = default;
  virtual collector_contracts::error::Status<> set_text(Handle row, std::string_view text) = 0;
  virtual collector_contracts::error::Status<> set_checked(Handle row, bool checked) = 0;
  virtual collector_contracts::error::Status<> set_enabled(Handle row, bool enabled) = 0;
};

// Runs work on the toolkit's main loop.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // False when the loop is gone. A posted function that the loop drops unrun (because
  // it ended) is destroyed without being called.
  virtual bool post(std::function<void()> work) = 0;
};

// Runs `operation` on the main loop and waits for it. Fails, instead of waiting forever,
// when the loop is gone or drops the work unrun.
collector_contracts::error::Status<> run_on_main(
    MainLoop& loop, std::function<collector_contracts::error::Status<>()> operation);

namespace refresh {

// What the six rows show for one state.
struct View {
  std::string status;
  std::string claude;
  std::string codex;
  std::string pause;
  bool autostart = false;
  std::string update;
  bool update_enabled = true;

  bool operator==(const View&) const = default;
};

// The pure mapping from the state to the rows.
View view(const state::AppState& state);

// Rewrites all six rows (seven operations) from `state`, changed or not; a failing
// operation is skipped silently.
void apply(MenuSink& sink, const state::AppState& state);

// One pass at once, then one pass per observed change, each from a copy taken before
// any item operation (the bus lock is never held while the sink waits for the main
// loop). Returns, without a log line, when every bus handle is gone.
void run_loop(MenuSink& sink, state::StateWatcher& watcher);

// run_loop on a thread of its own.
std::jthread run(std::shared_ptr<MenuSink> sink, state::StateWatcher watcher);

}  // namespace refresh

}  // namespace vantrel_desktop::menu
