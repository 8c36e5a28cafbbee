// Threads: the engine loop (the thread start() makes) owns the settings, the interval and
// the cycles; each cycle runs on a thread of its own that the loop joins at once, and
// only the loop reads what it leaves. Handles send from any thread. The queue's mutex
// guards the commands and the two "gone" flags; under it the loop only asks the clock
// and the coin, whose own locks take no other, and it waits on it only for a command or
// the next tick. The bus and the ports are used with it released, so nothing deadlocks.
#include "vantrel_desktop/engine.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>

#include "vantrel_desktop/app_dirs.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_platform/locking.hpp"

namespace vantrel_desktop::engine {

namespace cerr = collector_contracts::error;
namespace sync = collector_embedder::sync;
using collector_contracts::enums::AgentSource;
using state::AppState;
using state::AppStateBus;
using state::SyncStatus;
using vantrel_platform::locking::Lock;

namespace detail {

// The handles' calls take the queue's lock here, where the analysis sees the mutex.
struct Queue {
  // False once the receiver is gone.
  bool push(EngineCommand command) VANTREL_EXCLUDES(mutex) {
    {
      // push refuses once the loop's receiver is gone, so send reports that the engine stopped
      // instead of queueing commands no one reads.
      const Lock lock(mutex);
      if (receiver_gone) return false;
      commands.push_back(command);
    }
    // Notified after the lock is released, so the woken loop can take the mutex at once.
    wake.notify_all();
    return true;
  }
  std::optional<EngineCommand> try_pop() VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    if (commands.empty()) return std::nullopt;
    const EngineCommand command = commands.front();
    commands.pop_front();
    return command;
  }
  // Closed means no sender remains and nothing is left to pop; queued commands are still drained
  // after the last handle ends.
  bool closed() VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    return senders_gone && commands.empty();
  }
  void senders_leave() VANTREL_EXCLUDES(mutex) {
    {
      const Lock lock(mutex);
      senders_gone = true;
    }
    wake.notify_all();
  }
  // Nothing waits on this flag, so no notify is needed; push only reads it.
  void receiver_leaves() VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    receiver_gone = true;
  }

  vantrel_platform::locking::Mutex mutex;
  std::condition_variable wake;
  std::deque<EngineCommand> commands VANTREL_GUARDED_BY(mutex);
  bool senders_gone VANTREL_GUARDED_BY(mutex) = false;
  bool receiver_gone VANTREL_GUARDED_BY(mutex) = false;
};

// Shared by every handle: its end tells the loop that no command can come any more.
struct Sender {
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  Sender() = default;
  // Not copyable, so senders_leave runs once, when the single shared Sender is destroyed.
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { queue->senders_leave(); }
};

}  // namespace detail

// The loop's view of the queue, with the interval beside it.
class LoopReceiver {
 public:
  LoopReceiver(CommandReceiver commands, ports::Clock& clock)
      : commands_(std::move(commands)), clock_(clock) {}

  struct Turn {
    bool tick = false;
    std::optional<EngineCommand> command;  // neither a tick nor a command: the queue closed
  };

  // Waits for the next tick (due at `next_tick`) or command; when both are ready the
  // coin picks one and the other waits for the next turn.
  Turn next(ports::Clock::TimePoint next_tick, ports::Random& random)
      VANTREL_EXCLUDES(commands_.queue_->mutex) {
    auto& queue = *commands_.queue_;
    // Held across both checks and the wait; a push must take the same mutex, so it either lands
    // before the checks or wakes the wait.
    Lock lock(queue.mutex);
    for (;;) {
      const bool tick_ready = clock_.now() >= next_tick;
      // senders_gone with an empty queue also counts as ready, so the loop sees the close.
      const bool queue_ready = !queue.commands.empty() || queue.senders_gone;
      // Example: a tick is due and Pause is queued; a true coin takes the tick and a false coin
      // takes Pause, and the other is handled on the next call.
      if (tick_ready && (!queue_ready || random.coin())) return Turn{true, std::nullopt};
      if (queue_ready) {
        // Ready with no commands means every sender has left: an empty Turn tells run_loop to
        // stop.
        if (queue.commands.empty()) return Turn{};
        const EngineCommand command = queue.commands.front();
        queue.commands.pop_front();
        return Turn{false, command};
      }
      clock_.wait_until(lock, queue.wake, next_tick);
    }
  }

 private:
  CommandReceiver commands_;
  ports::Clock& clock_;
};

namespace {

constexpr std::string_view kTarget = logging::kTargetEngine;

// Saturates instead of wrapping, e.g. UINT32_MAX + 1 stays UINT32_MAX.
std::uint32_t add_clamped(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT32_MAX : sum;
}

void set_status(const AppStateBus& bus, SyncStatus status) {
  bus.modify([&](AppState& state) { state.sync = std::move(status); });
}

void run_loop(AppStateBus bus, settings::SettingsFile file, CommandReceiver commands, Deps deps) {
  LoopReceiver receiver(std::move(commands), *deps.clock);
  // Unreadable settings become a default Settings; see load_settings.
  settings::Settings current = load_settings(file);
  // The interval's grid: start, then every 300 s. The first tick is due at once.
  auto next_tick = deps.clock->now() + kInterval;

  bus.modify([&](AppState& state) {
    if (current.syncing) state.sync = SyncStatus::watching();
  });
  refresh_connection(bus, *deps.connection);
  refresh_sources(bus, *deps.sources);
  // A relaunch that finds syncing set runs one cycle at once, before any tick or command.
  if (current.syncing) {
    logging::info(kTarget, "sync authorized before relaunch; resuming");
    run_cycle(bus, current, deps);
    // Persisted because a clean cycle sets backfilled.
    persist(file, current);
  }

  for (;;) {
    const auto turn = receiver.next(next_tick, *deps.random);
    if (turn.tick) {
      // Missed ticks stay on the grid and fire back to back.
      next_tick += kInterval;
      if (!current.syncing) continue;
      // Written only when the cycle changed the settings, which run_cycle does only by setting
      // backfilled.
      const settings::Settings before = current;
      run_cycle(bus, current, deps);
      if (current != before) persist(file, current);
      continue;
    }
    // Neither a tick nor a command: the queue closed, so the thread ends.
    if (!turn.command) return;
    switch (*turn.command) {
      case EngineCommand::StartSyncing:
      case EngineCommand::SyncNow:
        current.syncing = true;
        // syncing is saved before the cycle, so a relaunch after a crash during it still resumes,
        // and saved again afterwards to keep backfilled.
        persist(file, current);
        run_cycle(bus, current, deps);
        persist(file, current);
        break;
      case EngineCommand::Resume:
        current.syncing = true;
        // Resume runs no cycle; it turns a Paused status into watching, and the next tick syncs.
        set_idle(bus);
        persist(file, current);
        break;
      case EngineCommand::Pause:
        current.syncing = false;
        // The status shows paused at once; later ticks skip their cycle while syncing is false.
        set_status(bus, SyncStatus::paused());
        persist(file, current);
        break;
    }
  }
}

}  // namespace

CommandReceiver::~CommandReceiver() {
  // Marks the receiver gone, so later sends fail.
  if (queue_) queue_->receiver_leaves();  // else moved from
}

std::optional<EngineCommand> CommandReceiver::try_pop() { return queue_->try_pop(); }

bool CommandReceiver::closed() { return queue_->closed(); }

// The handle owns the Sender, and the receiver holds the same queue, so each side's end is seen by
// the other.
Channel channel() {
  auto sender = std::make_shared<detail::Sender>();
  auto queue = sender->queue;
  return Channel{EngineHandle(std::move(sender)), CommandReceiver(std::move(queue))};
}

Deps Deps::system() {
  return Deps{&ports::system_connection_record(), &ports::system_keychain(), &ports::system_sources(),
              &ports::system_cycle_driver(),      &ports::system_clock(),    &ports::system_random()};
}

// Fails with "engine stopped" once the loop's receiver has been destroyed.
cerr::Status<> EngineHandle::send(EngineCommand command) const {
  if (!sender_->queue->push(command)) return cerr::Error("engine stopped");
  return cerr::Unit{};
}

Started start(AppStateBus bus, settings::SettingsFile file, Deps deps) {
  auto [handle, receiver] = channel();
  // The jthread joins when destroyed, and run_loop returns only after the queue closes.
  return Started{std::jthread(run_loop, std::move(bus), std::move(file), std::move(receiver), deps),
                 std::move(handle)};
}

settings::Settings load_settings(const settings::SettingsFile& file) {
  auto loaded = file.load();
  if (loaded.ok()) return loaded.value();
  // A load error is logged and replaced by a value-initialized Settings.
  logging::error(kTarget, "settings unreadable; starting paused, start syncing again",
                 {{"error", loaded.error().display()}});
  return settings::Settings{};
}

void persist(const settings::SettingsFile& file, const settings::Settings& settings) {
  const auto saved = file.save(settings);
  // Save failures are only logged; the loop goes on with the settings in memory.
  if (!saved.ok()) logging::error(kTarget, "failed to save settings", {{"error", saved.error().display()}});
}

void set_idle(const AppStateBus& bus) {
  bus.modify([](AppState& state) {
    // Only a Paused status changes; an error or syncing status is left for the next cycle to
    // replace.
    if (state.sync.kind == SyncStatus::Kind::Paused) state.sync = SyncStatus::watching();
  });
}

void refresh_connection(const AppStateBus& bus, ports::ConnectionRecord& record) {
  auto loaded = record.load();
  // A read failure keeps the bus's previous org id instead of clearing it.
  if (!loaded.ok()) {
    logging::warn(kTarget, "failed to read connection state", {{"error", loaded.error().message()}});
    return;
  }
  std::optional<std::string> org_id;
  if (loaded->has_value()) org_id = (*loaded)->org_id;
  bus.modify([&](AppState& state) { state.org_id = std::move(org_id); });
}

void refresh_sources(const AppStateBus& bus, ports::Sources& sources) {
  const auto home = app_dirs::sync_home();
  // With no home directory, the counts keep their previous values; a source that is not detected
  // sets its count to 0.
  if (!home) return;
  const auto detected = sources.detect(*home);
  std::uint32_t claude = 0;
  std::uint32_t codex = 0;
  for (const auto& entry : detected) {
    if (entry.source == AgentSource::Claude) claude = static_cast<std::uint32_t>(entry.file_count);
    if (entry.source == AgentSource::Codex) codex = static_cast<std::uint32_t>(entry.file_count);
  }
  bus.modify([&](AppState& state) {
    state.claude_code_files = claude;
    state.codex_files = codex;
  });
}

// first_error keeps the first error in iteration order; advanced and failed add up with
// saturation, e.g. 3 and 4 advanced give 7.
CycleReport fold(const sync::CycleReport& reports) {
  CycleReport out;
  for (const auto& [source, report] : reports) {
    if (!out.first_error && report.first_error) out.first_error = report.first_error;
    out.advanced = add_clamped(out.advanced, report.advanced);
    out.failed = add_clamped(out.failed, report.failed);
  }
  return out;
}

CycleReport run_cycle_blocking(ports::CycleDriver& driver, std::string org_id, std::string collector_secret,
                               std::string ingest_url, std::filesystem::path home_dir,
                               sync::BackfillWindow window, std::int64_t now_ms) {
  sync::SyncRequest request{std::move(ingest_url),
                            std::move(collector_secret),
                            std::move(org_id),
                            std::move(home_dir),
                            std::string(kBatchLabel),
                            now_ms,
                            window};
  auto result = driver.run(request);
  // A driver error becomes setup_error with zero counts; otherwise the per-source reports are
  // folded.
  if (!result.ok()) return CycleReport{std::nullopt, result.error().message(), 0, 0};
  return fold(result.value());
}

void run_cycle(const AppStateBus& bus, settings::Settings& settings, const Deps& deps) {
  // Week until one clean cycle has run, then Incremental.
  const auto window = settings.backfilled ? sync::BackfillWindow::Incremental : sync::BackfillWindow::Week;

  auto loaded = deps.connection->load();
  if (!loaded.ok()) {
    logging::error(kTarget, "sync skipped: connection read failed", {{"error", loaded.error().message()}});
    set_status(bus, SyncStatus::error("connection read failed - sign in again"));
    return;
  }
  // Not connected clears the org id but leaves the sync status as it was.
  if (!loaded->has_value()) {
    logging::warn(kTarget, "sync skipped: not connected");
    bus.modify([](AppState& state) { state.org_id.reset(); });
    return;
  }
  const auto& connection = **loaded;

  auto ingest_url = connection.sync_ingest_url();
  if (!ingest_url.ok()) {
    logging::warn(kTarget, "sync skipped: connection missing ingest URL",
                  {{"error", ingest_url.error().message()}});
    bus.modify([&](AppState& state) {
      state.org_id = connection.org_id;
      state.sync = SyncStatus::error("connection missing ingest URL - sign in again");
    });
    return;
  }

  bus.modify([&](AppState& state) { state.org_id = connection.org_id; });
  auto secret = deps.keychain->load(connection.org_id);
  if (!secret.ok()) {
    logging::error(kTarget, "sync skipped: keychain read failed", {{"error", secret.error().message()}});
    set_status(bus, SyncStatus::error("keychain read failed - sign in again"));
    return;
  }
  if (!secret->has_value()) {
    logging::warn(kTarget, "sync skipped: no Collector Credential in keychain");
    set_status(bus, SyncStatus::error("no credential - sign in again"));
    return;
  }

  auto home = app_dirs::sync_home();
  // Without a home directory the cycle is skipped and the status is left as it was.
  if (!home) {
    logging::error(kTarget, "sync skipped: no home directory");
    return;
  }

  // Syncing is shown only after every precondition has passed.
  set_status(bus, SyncStatus::syncing());
  const std::int64_t now_ms = deps.clock->unix_ms();

  // The cycle runs on a thread of its own; an exception escaping the driver reaches this
  // thread as a crashed cycle instead of ending the process.
  std::optional<CycleReport> report;
  std::optional<std::string> crash;
  try {
    std::thread cycle([&] {
      try {
        // The secret, the ingest URL and the home are moved into the request; none of them is used
        // after join.
        report = run_cycle_blocking(*deps.driver, connection.org_id, std::move(**secret),
                                    std::move(*ingest_url), std::move(*home), window, now_ms);
      } catch (const std::exception& e) {
        crash = std::string("sync cycle threw an exception: ") + e.what();
      } catch (...) {
        crash = "sync cycle threw an exception of unknown type";
      }
    });
    cycle.join();
  } catch (const std::system_error& e) {
    report = CycleReport{std::nullopt, std::string("build runtime: ") + e.what(), 0, 0};
  }

  // No report means the lambda caught an exception, so crash holds its text.
  if (!report) {
    logging::error(kTarget, "sync task panicked", {{"error", *crash}});
    set_status(bus, SyncStatus::error("sync task crashed"));
    refresh_sources(bus, *deps.sources);
    return;
  }

  const bool clean = !report->first_error && !report->setup_error;
  if (clean) {
    logging::info(kTarget, "sync cycle finished",
                  {{"advanced", report->advanced}, {"failed", report->failed}});
  } else {
    logging::warn(kTarget, "sync cycle failed",
                  {{"advanced", report->advanced},
                   {"failed", report->failed},
                   {"first_error", report->first_error.value_or("")},
                   {"setup_error", report->setup_error.value_or("")}});
  }
  SyncStatus status = SyncStatus::watching();
  if (report->setup_error) {
    status = SyncStatus::error(*report->setup_error);
  } else if (report->first_error && report->advanced == 0) {
    status = SyncStatus::error(*report->first_error);
  }
  set_status(bus, std::move(status));
  refresh_sources(bus, *deps.sources);
  // backfilled is set only after a cycle with neither error, so the week's backfill is retried
  // until a cycle runs clean.
  if (clean) settings.backfilled = true;
}

}  // namespace vantrel_desktop::engine
