// What the shell's core calls below and beside it, each behind a small interface: the
// real implementations run over the collector packages and the system, tests put fakes
// in their place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/error.hpp"
#include "collector_embedder/connection.hpp"
#include "collector_embedder/sources.hpp"
#include "collector_embedder/sync.hpp"
#include "vantrel_platform/locking.hpp"

namespace vantrel_desktop::ports {

namespace cerr = collector_contracts::error;
using collector_embedder::connection::Connection;

// The saved binding in the collector's state directory ("connection.json").
class ConnectionRecord {
 public:
  virtual ~ConnectionRecord() = default;
  // Nothing when no record is saved. Fails when the state directory cannot be
  // resolved, or with "read {}" / "parse {}" and their causes.
  virtual cerr::Result<std::optional<Connection>> load() = 0;
  // Deletes the record; one that does not exist is success. The keychain is untouched.
  virtual cerr::Status<> clear() = 0;

  // For a file that load() can read (a regular file within the record's size cap) but
  // that holds no valid record: what can still be told of it. Anything else is not
  // unparsable. Never fails.
  struct Salvage {
    bool unparsable = false;
    std::optional<std::string> org_id;  // a text "org_id" of an object, when there is one
  };
  virtual Salvage salvage() = 0;
};

// The Collector Credential of an organisation.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // VANTREL_COLLECTOR_SECRET when set and not empty, else the keychain item; nothing
  // when the organisation has none.
  virtual cerr::Result<std::optional<std::string>> load(std::string_view org_id) = 0;
  // Removes the organisation's item; nothing to remove is success.
  virtual cerr::Status<> remove(std::string_view org_id) = 0;
};

// The transcript counts below a home directory: claude, codex, cursor, in that order.
class Sources {
 public:
  virtual ~Sources() = default;
  virtual std::vector<collector_embedder::sources::DetectedSource> detect(
      const std::filesystem::path& home) = 0;
};

// One whole sync cycle, blocking the calling thread. It may throw; the caller turns
// that into a crashed cycle.
class CycleDriver {
 public:
  virtual ~CycleDriver() = default;
  virtual cerr::Result<collector_embedder::sync::CycleReport> run(
      const collector_embedder::sync::SyncRequest& request) = 0;
};

// The browser sign-in: blocks for up to its own timeout and returns the new, saved
// connection or the error chain. It may throw.
class SignIn {
 public:
  virtual ~SignIn() = default;
  virtual cerr::Result<Connection> run(const std::string& site_url, const std::string& ingest_url) = 0;
};

// Time: the monotonic clock (stands still while the machine sleeps) for intervals and
// the wall clock for timestamps.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint now() = 0;
  // Milliseconds since the Unix epoch; 0 when the clock reads earlier.
  [[nodiscard]] virtual std::int64_t unix_ms() = 0;
  // Waits on `cv` (with `lock` held) until it is notified or `deadline` has come on
  // this clock. It may return early; callers check their condition again.
  virtual void wait_until(vantrel_platform::locking::Lock& lock, std::condition_variable& cv,
                          TimePoint deadline) = 0;
};

// A fair coin, for choosing between two things that are ready at once.
class Random {
 public:
  virtual ~Random() = default;
  virtual bool coin() = 0;
};

// Runs work off the calling thread. A task that can no longer run is destroyed unrun.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::function<void()> task) = 0;
};

// Opens a URL or a path with the desktop's default application, detached.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual cerr::Status<> open(std::string_view target) = 0;
};

// The window shell's operations the core asks for.
class Shell {
 public:
  virtual ~Shell() = default;
  // Shows the window "main" and gives it the focus; nothing when it is gone. Failures
  // are ignored. May be called from any thread.
  virtual void show_main_window() = 0;
  // Asks the event loop to exit with `code`.
  virtual void request_exit(int code) = 0;
};

// The self-update, as the window and the tray start it.
class Updater {
 public:
  virtual ~Updater() = default;
  // The window command's answer: a JSON value, or the failure.
  virtual cerr::Result<std::string> update_to_latest() = 0;
  // The tray's update: success, or the failure text.
  virtual cerr::Status<std::string> install_latest() = 0;
};

// The real ones: over the collector packages, the system clock and a seeded generator.
ConnectionRecord& system_connection_record();
Keychain& system_keychain();
Sources& system_sources();
CycleDriver& system_cycle_driver();
SignIn& system_sign_in();
Clock& system_clock();
Random& system_random();
// vantrel_platform::process::open_with_default_application: xdg-open from an absolute
// PATH entry, one argument, in a session of its own, with none of our descriptors beyond
// 0-2, without VANTREL_COLLECTOR_SECRET in its environment, and reaped.
Opener& system_opener();

}  // namespace vantrel_desktop::ports
