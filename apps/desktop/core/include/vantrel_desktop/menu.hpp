// The tray menu as data: its twelve rows and four separators, the six rows the refresh
// rewrites, and the refresh that keeps those rows in step with the application state.
#pragma once

#include <chrono>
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

// What a screen reader should say for a row showing `text`: the text without the status
// row's leading glyph and the space after it ("○ ", "● ", "⚠ "), which a reader would
// speak by its character name; any other text as it is. A view into `text`.
std::string_view accessible_name(std::string_view text);

// The built menu's handles on the six rows the refresh rewrites, shared between the
// setup and the refresh task. The toolkit's adapter carries each operation out on its
// main thread and waits for it; any may fail (while the application shuts down).
class MenuHandles {
 public:
  virtual ~MenuHandles() = default;
  virtual collector_contracts::error::Status<> set_text(Handle row, std::string_view text) = 0;
  virtual collector_contracts::error::Status<> set_checked(Handle row, bool checked) = 0;
  virtual collector_contracts::error::Status<> set_enabled(Handle row, bool enabled) = 0;
};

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
void apply(MenuHandles& handles, const state::AppState& state);

// One pass at once, then one pass per observed change, each from a copy taken before
// any item operation (the bus lock is never held while the handles waits for the main
// loop). Returns, without a log line, when every bus handle is gone.
void run_loop(MenuHandles& handles, state::StateWatcher& watcher);

// run_loop on a thread of its own.
std::jthread run(std::shared_ptr<MenuHandles> handles, state::StateWatcher watcher);

}  // namespace refresh

}  // namespace vantrel_desktop::menu
