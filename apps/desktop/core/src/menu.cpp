// Threads: the refresh thread owns its watcher and applies each new state to the menu's
// handles; it shares nothing else, and waits only on the state bus, which ends it when
// the bus closes.
#include "vantrel_desktop/menu.hpp"

#include <array>

namespace vantrel_desktop::menu {

using state::SyncStatus;
using updater::UpdateStatus;

namespace {

// The glyphs that open the status row's texts, each followed by a space.
constexpr std::string_view kNotConnectedGlyph = "\u25CB";
constexpr std::string_view kActiveGlyph = "\u25CF";
constexpr std::string_view kErrorGlyph = "\u26A0";

// A separator row has no id, no text and no handle.
constexpr Row kSeparator{RowKind::Separator, "", "", false, std::nullopt};

// The tray's rows in display order. Rows with a Handle are the ones refresh::apply rewrites, and
// only the autostart row is a check item. The status and pause texts start as view gives them for
// a disconnected, unpaused state.
constexpr std::array<Row, 16> kRows = {{
    {RowKind::Item, kOpenWindow, "\u25CB Not connected", false, Handle::Status},
    kSeparator,
    {RowKind::Item, kOpenWindow, "Claude Code \u00B7 \u2014", false, Handle::Claude},
    {RowKind::Item, kOpenWindow, "Codex \u00B7 \u2014", false, Handle::Codex},
    kSeparator,
    {RowKind::Item, kOpenWindow, "Open Vantrel\u2026", false, std::nullopt},
    {RowKind::Item, kReconnect, "Reconnect\u2026", false, std::nullopt},
    {RowKind::Item, kSync, "Sync now", false, std::nullopt},
    {RowKind::Item, kPause, "Pause syncing", false, Handle::Pause},
    kSeparator,
    {RowKind::CheckItem, kToggleAutostart, "Start at login", true, Handle::Autostart},
    {RowKind::Item, kOpenDashboard, "Open dashboard", false, std::nullopt},
    {RowKind::Item, kOpenLogs, "Open logs", false, std::nullopt},
    {RowKind::Item, kUpdate, "Update to latest", false, Handle::Update},
    kSeparator,
    {RowKind::Item, kQuit, "Quit Vantrel Desktop", false, std::nullopt},
}};

}  // namespace

std::span<const Row> rows() { return kRows; }

// Strips a leading status glyph and its space, so "● Syncing…" becomes "Syncing…". Text without a
// known glyph followed by a space is returned unchanged.
std::string_view accessible_name(std::string_view text) {
  for (const std::string_view glyph : {kNotConnectedGlyph, kActiveGlyph, kErrorGlyph}) {
    if (text.starts_with(glyph) && text.substr(glyph.size()).starts_with(' ')) {
      return text.substr(glyph.size() + 1);
    }
  }
  return text;
}

namespace refresh {

// Derives every text from the state alone, so applying the same state twice gives the same menu.
// Without an org the status reads Not connected, whatever the sync kind.
View view(const state::AppState& state) {
  View out;
  if (!state.org_id) {
    out.status = "\u25CB Not connected";
  } else {
    switch (state.sync.kind) {
      case SyncStatus::Kind::Paused:
        out.status = "\u25CB Connected \u00B7 paused";
        break;
      case SyncStatus::Kind::Watching:
        out.status = "\u25CF Connected \u00B7 watching";
        break;
      case SyncStatus::Kind::Syncing:
        out.status = "\u25CF Syncing\u2026";
        break;
      case SyncStatus::Kind::Error:
        out.status = "\u26A0 Error \u00B7 " + state.sync.message;
        break;
    }
  }
  out.claude = "Claude Code \u00B7 " + std::to_string(state.claude_code_files) + " files";
  out.codex = "Codex \u00B7 " + std::to_string(state.codex_files) + " files";
  // The pause row names the action to take, so a paused state offers "Start syncing".
  out.pause = state.sync.kind == SyncStatus::Kind::Paused ? "Start syncing" : "Pause syncing";
  out.autostart = state.autostart;
  switch (state.update.kind) {
    case UpdateStatus::Kind::Idle:
      out.update = "Update to latest";
      break;
    case UpdateStatus::Kind::Checking:
      out.update = "Checking for updates\u2026";
      // The update row is disabled while a check or an install is running.
      out.update_enabled = false;
      break;
    case UpdateStatus::Kind::Installing:
      out.update = "Installing " + state.update.version + "\u2026";
      out.update_enabled = false;
      break;
    case UpdateStatus::Kind::UpToDate:
      out.update = "Up to date \u00B7 " + state.update.version;
      break;
    case UpdateStatus::Kind::Failed:
      out.update = "Update failed \u00B7 Retry";
      break;
  }
  return out;
}

void apply(MenuHandles& handles, const state::AppState& state) {
  // Every row is rewritten on each call, not only the rows whose state changed.
  const View v = view(state);
  // Each failure is skipped: the next change rewrites everything again.
  (void)handles.set_text(Handle::Status, v.status);
  (void)handles.set_text(Handle::Claude, v.claude);
  (void)handles.set_text(Handle::Codex, v.codex);
  (void)handles.set_text(Handle::Pause, v.pause);
  (void)handles.set_checked(Handle::Autostart, v.autostart);
  (void)handles.set_text(Handle::Update, v.update);
  (void)handles.set_enabled(Handle::Update, v.update_enabled);
}

void run_loop(MenuHandles& handles, state::StateWatcher& watcher) {
  // Applies the current state once at start, then again after each change, and returns when
  // changed() reports false.
  apply(handles, watcher.current());
  while (watcher.changed()) apply(handles, watcher.current());
}

std::jthread run(std::shared_ptr<MenuHandles> handles, state::StateWatcher watcher) {
  // The thread owns its handles pointer and watcher. std::jthread joins when destroyed, so
  // dropping the returned thread waits until the loop ends.
  return std::jthread([handles = std::move(handles), watcher = std::move(watcher)]() mutable {
    run_loop(*handles, watcher);
  });
}

}  // namespace refresh

}  // namespace vantrel_desktop::menu
