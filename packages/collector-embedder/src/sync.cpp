#include "collector_embedder/sync.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>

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
#include "vantrel_platform/file.hpp"
#include "vantrel_platform/memory.hpp"
#include "vantrel_platform/private_dir.hpp"
#include "warn.hpp"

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
// The batches' desktop and parser versions: the wire format's, fixed, whatever the
// application's own version is.
constexpr const char* kVersion = "0.1.0";
constexpr const char* kUnreadableTranscript = "unreadable transcript";
// The file in the state directory whose lock a cycle holds. It stays when the cycle
// ends: removing it would let a waiter lock a file that a newer cycle no longer sees.
constexpr const char* kSyncLockName = "sync.lock";

// The blocks kept between files: enough for the arenas of a few large transcripts (a
// 38 MB file takes about 107 MB with its records), so that their huge pages are written
// again instead of being mapped and zeroed afresh for every large file.
constexpr std::size_t kKeptBlockBytes = 128ULL * 1024 * 1024;

cerr::Error store_error(const cursor::CursorStoreError& error, const char* step) {
  return error.to_error().context(step);
}

// The organisation's database, in a state directory that exists, created with private
// rights before SQLite opens it (its journals take the same rights).
cerr::Result<std::filesystem::path> crate_cursor_db(const connection::Paths& paths, std::string_view org_id) {
  auto db_path = paths.cursor_db(org_id);
  VANTREL_RETURN_IF_ERROR(connection::create_private_file(db_path));
  return db_path;
}

// The cycle's lock on the state directory: the descriptor holds it until it is closed.
struct HeldLock {
  vantrel_platform::fd::UniqueFd file;
  // How long the cycle waited for another cycle to let go of it, rounded up; zero when
  // it was free.
  std::chrono::milliseconds waited{0};
};

// The lock on the state directory held open as `state_dir`, taken within `wait`.
cerr::Result<HeldLock> lock_state_dir(const connection::Paths& paths,
                                      const vantrel_platform::fd::UniqueFd& state_dir,
                                      std::chrono::milliseconds wait) {
  const auto failed = [&](const vantrel_platform::file::FileError& error) {
    return to_error(error).context("lock " + (paths.root / kSyncLockName).string());
  };
  auto lock = vantrel_platform::file::open_or_create_in(state_dir, kSyncLockName);
  if (!lock) return failed(lock.error());
  auto held = vantrel_platform::file::lock_exclusive(*lock, std::chrono::milliseconds(0));
  if (!held) return failed(held.error());
  if (*held) return HeldLock{std::move(lock).value()};
  const auto asked = std::chrono::steady_clock::now();
  held = vantrel_platform::file::lock_exclusive(*lock, wait);
  if (!held) return failed(held.error());
  if (!*held) return cerr::Error("another sync is running");
  const auto waited = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  return HeldLock{std::move(lock).value(), waited};
}

// The counter the cycle's batch ids count up from: the request's time as of the moment
// the lock was taken, so that a cycle that waited for another does not start again from
// the ids that one gave out, and never below the last id a cycle on this store gave out
// (a cycle can post more batches than milliseconds pass).
std::uint64_t first_batch_counter(std::int64_t now_ms, std::chrono::milliseconds waited,
                                  std::optional<std::uint64_t> last_given) {
  const std::int64_t at_lock = collector_contracts::saturating_add(now_ms, waited.count());
  return std::max(at_lock < 0 ? 0 : static_cast<std::uint64_t>(at_lock), last_given.value_or(0));
}

// The credential goes only where the record in the checked directory binds it.
cerr::Status<> check_connection(const SyncRequest& request, const connection::Paths& paths,
                                const vantrel_platform::fd::UniqueFd& state_dir) {
  VANTREL_ASSIGN_OR_RETURN(const auto record, paths.load_connection_in(state_dir));
  if (!record) return cerr::Error("not connected");
  const auto bound = record->sync_ingest_url();
  if (record->org_id != request.org_id || !bound || *bound != request.ingest_url) {
    return cerr::Error("connection changed; sync again");
  }
  return cerr::Unit{};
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
      collector_sync::assemble_units::AssemblyFeed feed(std::move(changed).value(), source, git_cache,
                                                        git_command, blocks);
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
                                    client::IngestClient& api, const Warn& warn,
                                    std::chrono::milliseconds lock_wait);
cerr::Result<CycleReport> run_cycle_over(const SyncRequest& request, client::IngestClient& api,
                                         cursor::CursorStore& store, cursor::CursorStore* writer,
                                         sync_cycle::BatchIdGenerator& next_batch_id);

// What the cycle freed goes back to the system once, when the cycle is over, rather
// than file by file while it runs.
// Without it over with: BM_FirstCycleAlone 1.48x held, 39.1 MB against 26.5 (ed94684, 11 pairs).
// The same: BM_FirstCycleLargeFilesAlone 1.65x held, 47.1 MB against 28.6 (ed94684, 11 pairs).
// Wall time and peak about the same.
template <typename Run>
cerr::Result<CycleReport> then_hand_back_memory(Run run) {
  cerr::Result<CycleReport> result = run();
  malloc_trim(0);
  return result;
}

}  // namespace

cerr::Result<CycleReport> run_sync_cycle(const SyncRequest& request, const ClientTiming& timing,
                                         const Warn& warn, std::chrono::milliseconds lock_wait) {
  return then_hand_back_memory([&]() -> cerr::Result<CycleReport> {
    auto api = client::CollectorApiClient::create(
        client::CollectorApiClientConfig{request.ingest_url, request.collector_secret, timing.request_timeout,
                                         timing.retry_base_delay, timing.max_retries});
    if (!api) return std::move(api).error().context("build ingest client");
    VANTREL_ASSIGN_OR_RETURN(const auto paths, connection::Paths::resolve());
    return run_cycle(request, paths, *api, warn, lock_wait);
  });
}

cerr::Result<CycleReport> run_sync_cycle_with(const SyncRequest& request, const connection::Paths& paths,
                                              client::IngestClient& api, const Warn& warn,
                                              std::chrono::milliseconds lock_wait) {
  return then_hand_back_memory([&] { return run_cycle(request, paths, api, warn, lock_wait); });
}

namespace {

cerr::Result<CycleReport> run_cycle(const SyncRequest& request, const connection::Paths& paths,
                                    client::IngestClient& api, const Warn& warn,
                                    std::chrono::milliseconds lock_wait) {
  // Held until the cycle returns: the directory, so that the record and the lock are
  // the checked directory's, and the lock, so that no other cycle filters against
  // cursors this one has yet to write.
  VANTREL_ASSIGN_OR_RETURN(const auto state_dir, paths.open_state_dir());
  VANTREL_ASSIGN_OR_RETURN(const auto lock, lock_state_dir(paths, state_dir, lock_wait));
  VANTREL_RETURN_IF_ERROR(check_connection(request, paths, state_dir));
  VANTREL_ASSIGN_OR_RETURN(const auto db_path, crate_cursor_db(paths, request.org_id));
  auto conn = cursor::open_connection(db_path);
  // Opening fails with SQLite's own error as the cause.
  if (!conn) return to_error(conn.error()).context("open cursor store");
  auto store = cursor::CursorStore::init(std::move(conn).value(), request.org_id);
  if (!store) return store_error(store.error(), "open cursor store");
  // A log left by a cycle that could not fold it (a full disk) is folded before anything
  // is sent: a store that cannot take the cycle's writes would have every accepted batch
  // posted again by every later cycle. When it cannot be folded the cycle ends here.
  if (auto folded = store->truncate_log(); !folded) return store_error(folded.error(), "open cursor store");
  auto last_given = store->last_batch_id_counter();
  if (!last_given) return store_error(last_given.error(), "read last batch id");
  const std::uint64_t first_counter = first_batch_counter(request.now_ms, lock.waited, *last_given);
  sync_cycle::BatchIdGenerator next_batch_id(request.batch_label, first_counter);
  // Accepted batches' cursors are written through a second connection, on a thread of
  // their own, while the next batches are built and posted. Without it the cycle writes
  // through the first.
  std::optional<cursor::CursorStore> writer;
  if (auto second = cursor::open_connection(db_path)) {
    if (auto opened = cursor::CursorStore::init(std::move(second).value(), request.org_id)) {
      writer.emplace(std::move(opened).value());
    }
  }

  auto reports = run_cycle_over(request, api, *store, writer ? &*writer : nullptr, next_batch_id);
  writer.reset();
  // Whatever the cycle's outcome, the next cycle on this store counts on from the ids
  // this one gave out. Should that not be written, the outcome stands and the failure is
  // told; the next cycle then starts from its own time.
  if (next_batch_id.last() != first_counter) {
    if (auto recorded = store->record_batch_id_counter(next_batch_id.last()); !recorded) {
      internal::tell(warn, store_error(recorded.error(), "record last batch id").chain_text());
    }
  }
  // Whatever the cycle's outcome, the log it wrote is folded into the database once
  // the writer's connection is closed, so that no log is left beside the store. When
  // that fails (no room for the database to grow), the next cycle's end tries again;
  // the cycle's own outcome stands, and the failure is told.
  if (auto folded = store->truncate_log(); !folded) {
    internal::tell(warn, store_error(folded.error(), "fold cursor store log").chain_text());
  }
  return reports;
}

cerr::Result<CycleReport> run_cycle_over(const SyncRequest& request, client::IngestClient& api,
                                         cursor::CursorStore& store, cursor::CursorStore* writer,
                                         sync_cycle::BatchIdGenerator& next_batch_id) {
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
