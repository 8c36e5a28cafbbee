#include "collector_embedder/sync.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "collector_api_client/client.hpp"
#include "collector_contracts/saturating.hpp"
#include "collector_embedder/connection.hpp"
#include "collector_embedder/sources.hpp"
#include "collector_sync/assemble_units.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/cursor_reader.hpp"
#include "collector_sync/discovery.hpp"
#include "collector_sync/git.hpp"
#include "collector_sync/orchestrator.hpp"
#include "collector_sync/sync_cycle.hpp"
#include "vantrel_platform/memory.hpp"

namespace collector_embedder::sync {

namespace cerr = collector_contracts::error;
namespace client = collector_api_client::client;
namespace cursor = collector_sync::cursor;
namespace discovery = collector_sync::discovery;
namespace sync_cycle = collector_sync::sync_cycle;
using collector_contracts::saturating_sub;
using collector_sync::git::GitRemoteCache;
using sync_cycle::SyncUnit;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kMaxAssemblies = 16;
constexpr std::size_t kMinAssemblies = 4;
// The batches' desktop and parser versions: the wire format's, fixed, whatever the
// application's own version is.
constexpr const char* kVersion = "0.1.0";
constexpr const char* kUnreadableTranscript = "unreadable transcript";
constexpr const char* kWalCheckpointPages = "PRAGMA wal_autocheckpoint = 40000";

cerr::Error store_error(const cursor::CursorStoreError& error, const char* step) {
  return error.to_error().context(step);
}

// Assemblies at once. Reading and parsing keep a core busy, and the batch builder, the
// cursor writer and the uploads want theirs too: beyond about half the cores more workers
// made a first cycle no faster, only larger (a malloc arena and a record arena each) and
// busier in the kernel. At least a few, so that slow git look-ups do not hold them all.
std::size_t assembly_workers() {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 2, kMinAssemblies, kMaxAssemblies);
}

// Units prepared ahead of the batch builder: at most this many per worker, holding at
// most this many bytes of transcript (a larger file is still taken, alone).
constexpr std::size_t kWindowUnitsPerWorker = 4;
constexpr std::uint64_t kWindowBytes = 32ULL * 1024 * 1024;
// The blocks kept between files: enough for the arenas of a few large transcripts (a
// 38 MB file takes about 107 MB with its records), so that their huge pages are written
// again instead of being mapped and zeroed afresh for every large file.
constexpr std::size_t kKeptBlockBytes = 128ULL * 1024 * 1024;

// The selected files of one source, assembled and parsed into facts by up to
// assembly_workers() workers, a bounded window ahead of the batch builder, and handed out
// in selection order. A file that cannot be read is counted and skipped. A unit's
// records are dropped once its facts are prepared.
class AssemblyFeed final : public sync_cycle::UnitFeed {
 public:
  AssemblyFeed(std::vector<discovery::DiscoveredFile> files, AgentSource source, GitRemoteCache& cache,
               const collector_sync::git::GitCommand& git_command,
               vantrel_platform::memory::BlockPool& blocks)
      : files_(std::move(files)),
        source_(source),
        cache_(cache),
        git_command_(git_command),
        blocks_(blocks),
        slots_(files_.size()),
        window_units_(kWindowUnitsPerWorker * assembly_workers()) {
    const std::size_t workers = std::min(assembly_workers(), files_.size());
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  }
  AssemblyFeed(const AssemblyFeed&) = delete;
  AssemblyFeed& operator=(const AssemblyFeed&) = delete;
  ~AssemblyFeed() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  std::optional<sync_cycle::PreparedUnit> next() override {
    std::unique_lock lock(mutex_);
    while (taken_ < slots_.size()) {
      ready_.wait(lock, [&] { return slots_[taken_].done; });
      Slot slot = std::move(slots_[taken_]);
      window_bytes_ -= files_[taken_].size;
      ++taken_;
      // One waiting worker is enough: it passes the wake on while the window has room. It
      // is woken once the lock is free, so that it does not wake only to wait for it.
      const bool room = admissible();
      if (slot.unit) {
        lock.unlock();
        if (room) room_.notify_one();
        return std::move(slot.unit);
      }
      if (room) room_.notify_one();
      ++unreadable_;
    }
    return std::nullopt;
  }

  // After the upload stage: the files it did not take are still read, so that every
  // unreadable one is counted, but no longer parsed. Returns the unreadable count.
  std::uint32_t finish() {
    {
      const std::lock_guard lock(mutex_);
      read_only_ = true;
    }
    while (next()) {
    }
    const std::lock_guard lock(mutex_);
    return unreadable_;
  }

 private:
  struct Slot {
    bool done = false;
    std::optional<sync_cycle::PreparedUnit> unit;  // none: the file could not be read
  };

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      room_.wait(lock, [&] { return stopping_ || admissible(); });
      if (stopping_ || started_ >= files_.size()) return;
      const std::size_t i = started_++;
      window_bytes_ += files_[i].size;
      const bool read_only = read_only_;
      const bool room = admissible();
      lock.unlock();
      if (room) room_.notify_one();
      Slot slot{true, std::nullopt};
      {
        auto unit = collector_sync::assemble_units::assemble_sync_unit(files_[i], source_, cache_,
                                                                       git_command_, &blocks_);
        if (unit) {
          slot.unit = read_only ? sync_cycle::PreparedUnit{{}, unit->cursor}
                                : sync_cycle::prepare_unit(source_, *unit);
        }
      }
      lock.lock();
      slots_[i] = std::move(slot);
      // Only the builder waits for finished units; wake it alone, and only for the one it waits on.
      if (i == taken_) ready_.notify_one();
    }
  }

  // Whether the next file may start: all are started (workers leave), or the window
  // has room for it.
  [[nodiscard]] bool admissible() const {
    if (started_ >= files_.size()) return true;
    if (started_ - taken_ >= window_units_) return false;
    return window_bytes_ == 0 || window_bytes_ + files_[started_].size <= kWindowBytes;
  }

  const std::vector<discovery::DiscoveredFile> files_;
  const AgentSource source_;
  GitRemoteCache& cache_;
  const collector_sync::git::GitCommand& git_command_;
  vantrel_platform::memory::BlockPool& blocks_;
  std::mutex mutex_;
  std::condition_variable ready_;  // the builder: the next unit in order is done
  std::condition_variable room_;   // the workers: the window has room
  std::vector<Slot> slots_;
  const std::size_t window_units_;
  std::size_t started_ = 0;
  std::size_t taken_ = 0;
  std::uint64_t window_bytes_ = 0;
  std::uint32_t unreadable_ = 0;
  bool read_only_ = false;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The state directory made, and the organisation's database created with private
// rights before SQLite opens it (its journals take the same rights).
cerr::Result<std::filesystem::path> prepare_cursor_db(const connection::Paths& paths,
                                                      std::string_view org_id) {
  VANTREL_RETURN_IF_ERROR(paths.ensure());
  auto db_path = paths.cursor_db(org_id);
  VANTREL_RETURN_IF_ERROR(connection::create_private_file(db_path));
  return db_path;
}

struct Cycle {
  const SyncRequest& request;
  client::IngestClient& client;
  cursor::CursorStore& store;
  cursor::CursorStore* cursor_writer;  // the accepted batches' cursors, when open
  GitRemoteCache& git_cache;
  const collector_sync::git::GitCommand& git_command;
  sync_cycle::BatchIdGenerator& next_batch_id;
  std::int64_t cutoff;
  vantrel_platform::memory::BlockPool& blocks;

  cerr::Result<SourceReport> run_source(AgentSource source) {
    SourceReport report;
    const sync_cycle::UploadContext context{kVersion, kVersion, source};
    collector_sync::orchestrator::Orchestrator orchestrator(
        collector_sync::orchestrator::OrchestratorState::Syncing);
    std::optional<cursor::Result<sync_cycle::UploadSummary>> summary;
    std::uint32_t unreadable = 0;
    if (const auto root = sources::source_root(request.home_dir, source)) {
      auto files = discovery::walk_transcripts(*root);
      report.discovered = files.size();
      auto changed = discovery::select_changed(std::move(files), store, source, cutoff);
      if (!changed) return store_error(changed.error(), "select changed files");
      report.changed = changed->size();
      if (changed->empty()) return report;
      AssemblyFeed feed(std::move(changed).value(), source, git_cache, git_command, blocks);
      summary = sync_cycle::upload_feed(client, store, orchestrator, context, feed, next_batch_id,
                                        sync_cycle::UploadLimits{}, nullptr, cursor_writer);
      if (*summary) unreadable = feed.finish();
    } else {
      // Cursor keeps no transcript files: its units are the changed composers of its store.
      auto units = assemble_cursor_source_units(store, request, cutoff, report);
      if (!units) return std::move(units).error();
      if (units->empty()) return report;
      summary = sync_cycle::upload_units(client, store, orchestrator, context, *units, next_batch_id,
                                         sync_cycle::UploadLimits{}, nullptr, cursor_writer);
    }
    if (!*summary) return store_error(summary->error(), "run sync cycle");
    report.advanced += (*summary)->advanced;
    report.failed += unreadable + (*summary)->failed;
    report.halted = (*summary)->halted;
    if ((*summary)->first_error) {
      report.first_error = (*summary)->first_error->text();
    } else if (unreadable != 0) {
      report.first_error = kUnreadableTranscript;
    }
    return report;
  }
};

}  // namespace

std::int64_t cutoff_ms(BackfillWindow window, bool replay_backfill,
                       std::optional<std::int64_t> last_complete_sync, std::int64_t now_ms) {
  if (window == BackfillWindow::Incremental && replay_backfill) window = BackfillWindow::Week;
  switch (window) {
    case BackfillWindow::Week:
      return saturating_sub(now_ms, 7 * kDayMs);
    case BackfillWindow::Month:
      return saturating_sub(now_ms, 30 * kDayMs);
    case BackfillWindow::Year:
      return saturating_sub(now_ms, 365 * kDayMs);
    case BackfillWindow::Incremental:
      break;
  }
  if (!last_complete_sync) return saturating_sub(now_ms, kDayMs);
  return std::max(saturating_sub(std::min(now_ms, *last_complete_sync), kDayMs),
                  saturating_sub(now_ms, 365 * kDayMs));
}

cerr::Result<std::filesystem::path> crate_cursor_db(std::string_view org_id) {
  VANTREL_ASSIGN_OR_RETURN(const auto paths, connection::Paths::resolve());
  return prepare_cursor_db(paths, org_id);
}

cerr::Result<std::vector<SyncUnit>> assemble_cursor_source_units(cursor::CursorStore& store,
                                                                 const SyncRequest& request,
                                                                 std::int64_t cutoff_ms,
                                                                 SourceReport& report) {
  const std::filesystem::path db_path = sources::cursor_db_path(request.home_dir);
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return std::vector<SyncUnit>{};
  auto paths = connection::Paths::resolve();
  if (!paths) return std::move(paths).error();
  if (auto ensured = paths->ensure(); !ensured) return std::move(ensured).error();
  auto units =
      collector_sync::cursor_reader::assemble_cursor_units(db_path, paths->scratch_dir(), store, cutoff_ms);
  if (!units) return units.error().to_error().context("assemble cursor units");
  report.discovered = 1;
  report.changed = units->size();
  return std::move(units).value();
}

namespace {

cerr::Result<CycleReport> run_cycle(const SyncRequest& request, const connection::Paths& paths,
                                    client::IngestClient& api);
cerr::Result<CycleReport> run_cycle_over(const SyncRequest& request, client::IngestClient& api,
                                         cursor::CursorStore& store, cursor::CursorStore* writer);

// What the cycle freed goes back to the system once, when the cycle is over, rather
// than file by file while it runs.
template <typename Run>
cerr::Result<CycleReport> then_hand_back_memory(Run run) {
  cerr::Result<CycleReport> result = run();
  malloc_trim(0);
  return result;
}

}  // namespace

cerr::Result<CycleReport> run_sync_cycle(const SyncRequest& request, const ClientTiming& timing) {
  return then_hand_back_memory([&]() -> cerr::Result<CycleReport> {
    auto api = client::CollectorApiClient::create(
        client::CollectorApiClientConfig{request.ingest_url, request.collector_secret, timing.request_timeout,
                                         timing.retry_base_delay, timing.max_retries});
    if (!api) return std::move(api).error().context("build ingest client");
    VANTREL_ASSIGN_OR_RETURN(const auto paths, connection::Paths::resolve());
    return run_cycle(request, paths, *api);
  });
}

cerr::Result<CycleReport> run_sync_cycle_with(const SyncRequest& request, const connection::Paths& paths,
                                              client::IngestClient& api) {
  return then_hand_back_memory([&] { return run_cycle(request, paths, api); });
}

namespace {

cerr::Result<CycleReport> run_cycle(const SyncRequest& request, const connection::Paths& paths,
                                    client::IngestClient& api) {
  VANTREL_ASSIGN_OR_RETURN(const auto db_path, prepare_cursor_db(paths, request.org_id));
  auto conn = cursor::open_connection(db_path);
  // Opening fails with SQLite's own error as the cause.
  if (!conn) return to_error(conn.error()).context("open cursor store");
  auto store = cursor::CursorStore::init(std::move(conn).value(), request.org_id);
  if (!store) return store_error(store.error(), "open cursor store");
  // Accepted batches' cursors are written through a second connection, on a thread of
  // their own, while the next batches are built and posted. Without it the cycle writes
  // through the first.
  std::optional<cursor::CursorStore> writer;
  if (auto second = cursor::open_connection(db_path)) {
    if (auto opened = cursor::CursorStore::init(std::move(second).value(), request.org_id)) {
      writer.emplace(std::move(opened).value());
    }
  }
  // A first cycle writes the whole store: checkpointed every 160 MB of journal instead
  // of every 4 MB, a page written by many batches is copied into the database (and the
  // database synced) about once a cycle rather than dozens of times; the journal goes
  // when the store closes. Only a tuning: a connection that refuses it keeps SQLite's
  // default.
  for (cursor::CursorStore* open : {&*store, writer ? &*writer : nullptr}) {
    if (open != nullptr) static_cast<void>(open->connection().exec(kWalCheckpointPages));
  }

  auto reports = run_cycle_over(request, api, *store, writer ? &*writer : nullptr);
  // Whatever the cycle's outcome, the log it wrote is folded into the database once
  // the writer's connection is closed: a large log left beside a small database would
  // keep a nearly full disk full. When that fails (still no room), the next cycle's end
  // tries again; the cycle's own outcome stands.
  writer.reset();
  static_cast<void>(store->truncate_log());
  return reports;
}

cerr::Result<CycleReport> run_cycle_over(const SyncRequest& request, client::IngestClient& api,
                                         cursor::CursorStore& store, cursor::CursorStore* writer) {
  if (auto repaired = store.repair_legacy_cursors_without_fact_state(); !repaired) {
    return store_error(repaired.error(), "repair legacy cursor state");
  }
  auto replay = store.needs_replay_backfill();
  if (!replay) return store_error(replay.error(), "read replay backfill marker");
  auto last_complete = store.last_complete_sync_at_ms();
  if (!last_complete) return store_error(last_complete.error(), "read last complete sync");

  GitRemoteCache git_cache;
  // git is looked up once for the whole cycle.
  const auto git_command = collector_sync::git::GitCommand::resolved();
  sync_cycle::BatchIdGenerator next_batch_id(
      request.batch_label, request.now_ms < 0 ? 0 : static_cast<std::uint64_t>(request.now_ms));
  // The transcripts of every source are read and parsed into arenas of these blocks;
  // they are unmapped with the cycle.
  vantrel_platform::memory::BlockPool blocks(kKeptBlockBytes);
  Cycle cycle{request,       api,
              store,         writer,
              git_cache,     git_command,
              next_batch_id, cutoff_ms(request.window, *replay, *last_complete, request.now_ms),
              blocks};

  CycleReport reports;
  for (const AgentSource source : collector_contracts::enums::kAllSources) {
    auto report = cycle.run_source(source);
    if (!report) return std::move(report).error();
    reports.emplace_back(source, std::move(report).value());
  }

  const bool clean = std::none_of(reports.begin(), reports.end(), [](const auto& entry) {
    return entry.second.failed > 0 || entry.second.halted;
  });
  if (clean) {
    if (auto marked = store.mark_complete_sync(request.now_ms); !marked) {
      return store_error(marked.error(), "record complete sync");
    }
    if (*replay) {
      if (auto cleared = store.mark_replay_backfill_complete(); !cleared) {
        return store_error(cleared.error(), "mark replay backfill complete");
      }
    }
  }
  return reports;
}

}  // namespace

}  // namespace collector_embedder::sync
