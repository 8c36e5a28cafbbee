// The application state: one current picture of the shell's condition, published on a
// single-value channel that every part of the shell reads and the parts that learn
// something new change. Nothing here is persisted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel_desktop/updater.hpp"

namespace vantrel_desktop::state {

struct SyncStatus {
  enum class Kind { Paused, Watching, Syncing, Error };

  Kind kind = Kind::Paused;
  std::string message;  // Error only: what the user sees ("no credential - sign in again")

  static SyncStatus paused() { return {}; }
  static SyncStatus watching() { return {Kind::Watching, {}}; }
  static SyncStatus syncing() { return {Kind::Syncing, {}}; }
  static SyncStatus error(std::string message) { return {Kind::Error, std::move(message)}; }

  // "paused", "watching", "syncing" or "error" (the message is not part of it).
  [[nodiscard]] std::string_view text() const;
  bool operator==(const SyncStatus&) const = default;
};

struct AppState {
  SyncStatus sync;
  std::optional<std::string> org_id;  // absent: not connected
  std::uint32_t claude_code_files = 0;
  std::uint32_t codex_files = 0;
  bool autostart = false;
  updater::UpdateStatus update;

  bool operator==(const AppState&) const = default;
};

// A recorded WARN or ERROR log event, as the window's recent errors show it.
struct RecentError {
  std::string level;  // "WARN" or "ERROR"
  std::string message;

  bool operator==(const RecentError&) const = default;
};

namespace detail {
struct Channel;
struct Sender;
}  // namespace detail

class StateWatcher;

// A cheap handle; every copy refers to the same channel. When the last bus handle is
// gone the channel is closed and watchers learn it.
class AppStateBus {
 public:
  // A channel holding AppState at its creation values, version 0, no watcher.
  AppStateBus();

  // A copy of the current value; never waits for a change.
  [[nodiscard]] AppState snapshot() const;
  // Changes the value in place under the channel's lock, raises the version by 2 and then,
  // after the lock is released, wakes every waiting watcher, whether or not `change`
  // altered anything. `change` must be short and must not use the bus.
  void modify(const std::function<void(AppState&)>& change) const;
  // A watcher that counts the current version as seen.
  [[nodiscard]] StateWatcher subscribe() const;
  // The change counter; raised by 2 per modify.
  [[nodiscard]] std::uint64_t version() const;

 private:
  std::shared_ptr<detail::Sender> sender_;
};

class StateWatcher {
 public:
  // Blocks until the version differs from the one last seen (at once if it already
  // does) and records it as seen: several modifies in between count as one change.
  // False when every bus handle is gone and nothing new was published.
  bool changed();
  // A copy of the current value; records nothing.
  [[nodiscard]] AppState current() const;

 private:
  friend class AppStateBus;
  StateWatcher(std::shared_ptr<detail::Channel> channel, std::uint64_t seen);

  std::shared_ptr<detail::Channel> channel_;
  std::uint64_t seen_;
};

}  // namespace vantrel_desktop::state
