// The engine: the one background thread that decides when sync cycles run. It owns the
// persisted switches, wakes every 300 seconds on the monotonic clock, obeys the commands
// of the window and the tray in the order sent, runs one cycle at a time and keeps the
// connection and source fields of the application state current.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "collector_contracts/error.hpp"
#include "collector_embedder/sync.hpp"
#include "vantrel_desktop/ports.hpp"
#include "vantrel_desktop/settings.hpp"
#include "vantrel_desktop/state.hpp"

namespace vantrel_desktop::engine {

enum class EngineCommand : std::uint8_t { StartSyncing = 0, SyncNow = 1, Resume = 2, Pause = 3 };

inline constexpr std::chrono::seconds kInterval{300};
inline constexpr std::string_view kBatchLabel = "desktop";

// Everything the engine calls below it.
struct Deps {
  ports::ConnectionRecord* connection;
  ports::Keychain* keychain;
  ports::Sources* sources;
  ports::CycleDriver* driver;
  ports::Clock* clock;
  ports::Random* random;

  static Deps system();
};

namespace detail {
struct Queue;
struct Sender;
}  // namespace detail

struct Channel;

// The sending end of the engine's unbounded command queue; cheap to copy. When every
// copy is gone and the queue is drained, the engine loop ends.
class EngineHandle {
 public:
  // Never blocks and never fails for a full queue; fails with "engine stopped" once the
  // receiving end is gone.
  collector_contracts::error::Status<> send(EngineCommand command) const;

 private:
  friend Channel channel();
  explicit EngineHandle(std::shared_ptr<detail::Sender> sender) : sender_(std::move(sender)) {}
  std::shared_ptr<detail::Sender> sender_;
};

// The receiving end. Its end makes every later send fail.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();

  // The oldest queued command, without waiting.
  std::optional<EngineCommand> try_pop();
  // True once every handle is gone and nothing is queued.
  [[nodiscard]] bool closed();

 private:
  friend Channel channel();
  friend class LoopReceiver;
  explicit CommandReceiver(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::Queue> queue_;
};

// A new queue: its sending and receiving ends.
struct Channel {
  EngineHandle handle;
  CommandReceiver receiver;
};
Channel channel();

// A started engine. `thread` ends after every copy of `handle` is gone; members are
// destroyed in reverse order, so `handle` goes before the thread is joined.
struct Started {
  std::jthread thread;
  EngineHandle handle;
};

// Spawns the engine loop on its own thread and returns the queue's sending end. The loop
// loads the settings, takes the first tick at once and then waits on the queue and on
// the interval, whose missed ticks fire back to back on the grid of start plus
// multiples of 300 s; when both are ready one is chosen by a fair coin.
Started start(state::AppStateBus bus, settings::SettingsFile file, Deps deps);

// SettingsFile::load; on failure logs ERROR "settings unreadable; starting paused, start
// syncing again" and returns both switches off, leaving the file as it is.
settings::Settings load_settings(const settings::SettingsFile& file);
// SettingsFile::save; on failure logs ERROR "failed to save settings" and returns.
void persist(const settings::SettingsFile& file, const settings::Settings& settings);
// One modify: paused becomes watching, any other status stays. Watchers wake either way.
void set_idle(const state::AppStateBus& bus);

// Publishes the saved connection's organisation id (cleared when none is saved). A read
// failure logs WARN "failed to read connection state" and leaves the state unchanged.
void refresh_connection(const state::AppStateBus& bus, ports::ConnectionRecord& record);
// Publishes the Claude Code and Codex counts (their low 32 bits) of the sync home
// (HOME, else USERPROFILE, neither empty); without one nothing changes.
void refresh_sources(const state::AppStateBus& bus, ports::Sources& sources);

// The fold of one cycle. `setup_error` and `first_error` are never both present, and a
// report with `setup_error` has both counts 0.
struct CycleReport {
  std::optional<std::string> first_error;
  std::optional<std::string> setup_error;
  std::uint32_t advanced = 0;
  std::uint32_t failed = 0;

  bool operator==(const CycleReport&) const = default;
};

// Folds the per-source reports in their order: the first present first error, summed
// counts.
CycleReport fold(const collector_embedder::sync::CycleReport& reports);

// Runs the driver with a request built from the arguments, blocking the calling thread,
// and folds its reports; a driver error becomes `setup_error`, its outermost message
// alone. The texts are released before it returns. Exceptions from the driver pass.
CycleReport run_cycle_blocking(ports::CycleDriver& driver, std::string org_id, std::string collector_secret,
                               std::string ingest_url, std::filesystem::path home_dir,
                               collector_embedder::sync::BackfillWindow window, std::int64_t now_ms);

// One cycle for the engine loop: the pre-checks in order (connection, ingest URL,
// credential, home), each failure with its log line and, where the user must act, an
// error status; then "syncing", the cycle on a thread of its own, the result status,
// the source counts and, after a clean cycle, `backfilled`. Every path that set
// "syncing" sets the status again; an exception escaping the driver is a crashed cycle.
void run_cycle(const state::AppStateBus& bus, settings::Settings& settings, const Deps& deps);

}  // namespace vantrel_desktop::engine
