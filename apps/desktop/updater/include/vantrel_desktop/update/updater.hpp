// The self-update: one guarded run from "checking" to a restart into the new version,
// publishing every step as the application state's update status and as the event
// "desktop-update-status".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/update/facility.hpp"
#include "vantrel_desktop/updater.hpp"

namespace vantrel_desktop::update {

using updater::UpdateStatus;

inline constexpr std::string_view kStatusEvent = "desktop-update-status";
inline constexpr std::string_view kLogTarget = "vantrel_desktop_lib::updater";
inline constexpr std::string_view kAlreadyRunning = "An update is already running.";

// Where the update status lives: the application state, changed under its write lock.
class StatusStore {
 public:
  virtual ~StatusStore() = default;
  // Stores `status` as the state's update field and wakes every watcher.
  virtual void store_update_status(const UpdateStatus& status) = 0;
};

// Application-wide event emission.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends `payload_json` as event `name` to every page and listener; an error when the
  // event could not be sent.
  virtual collector_contracts::error::Status<> emit(std::string_view name,
                                                    const std::string& payload_json) = 0;
};

enum class LogLevel : std::uint8_t { Info, Warn, Error };
using LogFields = std::vector<std::pair<std::string, std::string>>;

// The structured log the module writes to.
class Log {
 public:
  virtual ~Log() = default;
  virtual void write(LogLevel level, std::string_view target, std::string_view message,
                     const LogFields& fields) = 0;
};

// The update guard: holding `lock` is the right to run an update. It guards no data and
// is only ever try-locked, so a second request is refused instead of queueing.
struct UpdateState {
  std::mutex lock;
};

// What an update needs from the shell.
struct UpdateContext {
  UpdaterFacility& facility;
  StatusStore& store;
  EventEmitter& events;
  Log& log;
  std::string running_version;  // the application's package version
};

// The failure text an update returns to its caller.
struct UpdateFailure {
  std::string text;
};

// The reply of the window command: {"currentVersion":…}.
struct UpdateOutcome {
  std::string current_version;
};
std::string to_json(const UpdateOutcome& outcome);

// Stores `status` first, then emits it, so a page that reacts to the event and asks for
// the state sees the same status. A failed emission is logged at WARN "failed to emit
// desktop update status" and changes nothing else.
void set_status(StatusStore& store, EventEmitter& events, Log& log, const UpdateStatus& status);

// One update, blocking the calling thread (a worker of the shell's runtime).
// - Another update holds the guard: "An update is already running.", nothing published
//   or logged.
// - Otherwise publishes Checking, then: nothing newer offered -> UpToDate with the
//   running version and success with that version, nothing logged; a newer version ->
//   Installing with it, download and install, an INFO log line, and a restart that does
//   not return. Building the updater, the check, the installation and the restart each
//   fail with the facility's own text: Failed is published and an ERROR line logged.
// The guard is released on every path that returns, before the result is given back.
collector_contracts::error::Result<std::string, UpdateFailure> install_latest(UpdateContext& context,
                                                                              UpdateState& state);

// The window command update_to_latest: the running version as UpdateOutcome, or the
// failure text as the command's error.
collector_contracts::error::Result<UpdateOutcome, UpdateFailure> update_to_latest(UpdateContext& context,
                                                                                  UpdateState& state);

}  // namespace vantrel_desktop::update
