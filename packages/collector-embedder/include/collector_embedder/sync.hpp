// One complete, headless sync cycle for one organisation: every source's changed
// units found, parsed, filtered against what was accepted, uploaded in bounded
// batches, and their cursors advanced after acceptance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector_api_client/client.hpp"
#include "collector_contracts/enums.hpp"
#include "collector_contracts/error.hpp"
#include "collector_embedder/connection.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/sync_cycle.hpp"

namespace collector_embedder::sync {

using collector_contracts::enums::AgentSource;

// How far back a cycle looks for changed units.
enum class BackfillWindow : std::uint8_t { Week = 0, Month = 1, Year = 2, Incremental = 255 };

struct SyncRequest {
  std::string ingest_url;
  std::string collector_secret;
  std::string org_id;
  std::filesystem::path home_dir;
  std::string batch_label;  // "desktop" from the shell
  std::int64_t now_ms = 0;
  BackfillWindow window = BackfillWindow::Incremental;
};

struct SourceReport {
  std::optional<std::string> first_error;
  std::size_t discovered = 0;
  std::size_t changed = 0;
  std::uint32_t advanced = 0;
  std::uint32_t failed = 0;
  bool halted = false;

  bool operator==(const SourceReport&) const = default;
};

using CycleReport = std::vector<std::pair<AgentSource, SourceReport>>;

// The oldest modification time a cycle considers, in epoch milliseconds. A pending
// replay makes an incremental cycle look back a week.
std::int64_t cutoff_ms(BackfillWindow window, bool replay_backfill,
                       std::optional<std::int64_t> last_complete_sync, std::int64_t now_ms);

// The Cursor source's units: one per recent, changed composer of Cursor's store (found
// below the request's home directory), read through a private copy in the state
// directory's "scratch". No store (or no metadata for it) is no units and no error, with
// the report untouched; otherwise `discovered` becomes 1 and `changed` the unit count.
// Fails with the state directory's own error, or with "assemble cursor units" over the
// reader's error; never writes the store or Cursor's files.
collector_contracts::error::Result<std::vector<collector_sync::sync_cycle::SyncUnit>>
assemble_cursor_source_units(collector_sync::cursor::CursorStore& store, const SyncRequest& request,
                             std::int64_t cutoff_ms, SourceReport& report);

// Told, with the error, when the store's log could not be folded into the database at
// the cycle's end (the database could not grow on a full disk), or the cycle's last batch
// id could not be recorded; the cycle's result stays what it was. Empty: a line on
// standard error.
using Warn = std::function<void(std::string_view message)>;

// How the cycle's ingest client waits and retries.
struct ClientTiming {
  std::chrono::nanoseconds request_timeout = collector_api_client::client::kDefaultRequestTimeout;
  std::chrono::nanoseconds retry_base_delay = collector_api_client::client::kDefaultRetryBaseDelay;
  std::uint32_t max_retries = collector_api_client::client::kDefaultMaxRetries;
};

// How long a cycle waits for another one on the same state directory to end before it
// gives up with "another sync is running".
inline constexpr std::chrono::milliseconds kSyncLockWait{30'000};

// Runs the cycle on the calling thread (assemblies and uploads use worker threads of
// their own) with the state in `paths`, which it creates when missing, and uploads
// through `client` (request.collector_secret is not read here).
//
// One cycle at a time per state directory, across processes: the cycle holds an
// exclusive lock on a file in the state directory from before it opens the cursor store
// until it returns. When another cycle holds it for longer than `lock_wait`, the cycle
// ends with "another sync is running", having sent nothing and touched no cursor.
// The state directory is checked and then held open for the whole cycle, and the
// connection record is read through it: unless that record names request.org_id and
// binds request.ingest_url (its sync_ingest_url), the cycle ends with "not connected"
// (no record) or "connection changed; sync again" before anything is sent, so a record
// read by name elsewhere, from a directory swapped into the state directory's place,
// never decides where the credential goes. The cursor store is not reached through
// that held directory: its file is created and then opened by its path (SQLite takes
// only names), so the store is whichever file stands at that path at the time.
//
// Before anything is sent, a log that an earlier cycle left beside the cursor store is
// folded into the database; when that cannot complete (the database cannot grow on a
// full disk, or another connection keeps the log), the cycle ends with "open cursor
// store" over the store's error, having sent nothing.
//
// Batch ids count up from request.now_ms moved on by the time the cycle waited for the
// lock, and never from below the last id an earlier cycle on the same store gave out
// (recorded in the store as the cycle ends), so no two cycles on one store post one id.
//
// Per-unit and per-upload failures are in the reports; the error names the step that
// ended the cycle. A log that could not be folded at the end goes to `warn`, not into
// the result. Whatever the outcome, the memory the cycle freed is given back to the
// system before it returns, so a tray program holds little between cycles.
collector_contracts::error::Result<CycleReport> run_sync_cycle_with(
    const SyncRequest& request, const connection::Paths& paths,
    collector_api_client::client::IngestClient& client, const Warn& warn = {},
    std::chrono::milliseconds lock_wait = kSyncLockWait);

// run_sync_cycle_with over the resolved state directory and an ingest client for
// request.ingest_url and request.collector_secret; like it, it gives the freed memory
// back to the system before it returns. Tests shorten the client's timing and the lock
// wait; the shell never does.
collector_contracts::error::Result<CycleReport> run_sync_cycle(
    const SyncRequest& request, const ClientTiming& timing = {}, const Warn& warn = {},
    std::chrono::milliseconds lock_wait = kSyncLockWait);

}  // namespace collector_embedder::sync
