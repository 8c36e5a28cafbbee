#include "vantrel_desktop/menu.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

namespace vantrel_desktop::menu {

namespace cerr = collector_contracts::error;
using state::SyncStatus;
using updater::UpdateStatus;

namespace {

constexpr Row kSeparator{RowKind::Separator, "", "", false, std::nullopt};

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

// Marks the shared state when the posted work is destroyed without having run.
struct Completion {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<cerr::Status<>> result;

  void finish(std::optional<cerr::Status<>> outcome) {
    {
      const std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      result = std::move(outcome);
    }
    done_cv.notify_all();
  }
};

struct Ticket {
  std::shared_ptr<Completion> completion;
  explicit Ticket(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { completion->finish(std::nullopt); }  // a no-op after the work ran
};

}  // namespace

std::span<const Row> rows() { return kRows; }

cerr::Status<> run_on_main(MainLoop& loop, std::function<cerr::Status<>()> operation) {
  auto completion = std::make_shared<Completion>();
  auto ticket = std::make_shared<Ticket>(completion);
  const bool posted =
      loop.post([ticket, operation = std::move(operation)] { ticket->completion->finish(operation()); });
  ticket.reset();  // from here the posted work holds the only ticket
  if (!posted) return cerr::Error("the main loop is gone");
  std::unique_lock lock(completion->mutex);
  completion->done_cv.wait(lock, [&] { return completion->done; });
  if (!completion->result) return cerr::Error("the main loop ended before running the work");
  return *completion->result;
}

namespace refresh {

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
  out.pause = state.sync.kind == SyncStatus::Kind::Paused ? "Start syncing" : "Pause syncing";
  out.autostart = state.autostart;
  switch (state.update.kind) {
    case UpdateStatus::Kind::Idle:
      out.update = "Update to latest";
      break;
    case UpdateStatus::Kind::Checking:
      out.update = "Checking for updates\u2026";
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

void apply(MenuSink& sink, const state::AppState& state) {
  const View v = view(state);
  // Each failure is skipped: the next change rewrites everything again.
  (void)sink.set_text(Handle::Status, v.status);
  (void)sink.set_text(Handle::Claude, v.claude);
  (void)sink.set_text(Handle::Codex, v.codex);
  (void)sink.set_text(Handle::Pause, v.pause);
  (void)sink.set_checked(Handle::Autostart, v.autostart);
  (void)sink.set_text(Handle::Update, v.update);
  (void)sink.set_enabled(Handle::Update, v.update_enabled);
}

void run_loop(MenuSink& sink, state::StateWatcher& watcher) {
  apply(sink, watcher.current());
  while (watcher.changed()) apply(sink, watcher.current());
}

std::jthread run(std::shared_ptr<MenuSink> sink, state::StateWatcher watcher) {
  return std::jthread(
      [sink = std::move(sink), watcher = std::move(watcher)]() mutable { run_loop(*sink, watcher); });
}

}  // namespace refresh

}  // namespace vantrel_desktop::menu
