#include "collector_sync/cursor.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "collector_contracts/json.hpp"
#include "collector_sync/hash.hpp"
#include "cursor_store_parts.hpp"

namespace collector_sync::cursor {
namespace {

namespace enums = collector_contracts::enums;
namespace facts = collector_contracts::facts;
using collector_contracts::error::Unit;

// --- Statements. Fixed texts: nothing from outside ever becomes SQL. ---

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    // Checkpointed every 2,000 pages (8 MB), the log stays a small multiple of that
    // however much a cycle writes: 9-18 MB beside the 42 MB store of a 546 MB first
    // cycle, where 40,000 pages let it grow to 165 MB and fill a small disk, for no
    // faster a cycle. SQLite's default of 1,000 pages left about as large a log (the
    // stage's readers hold checkpoints back) and took 3-7% more wall time than 2,000.
    "PRAGMA wal_autocheckpoint = 2000;"
    "CREATE TABLE IF NOT EXISTS file_cursors ("
    "org_id TEXT NOT NULL, source TEXT NOT NULL, file_path TEXT NOT NULL, mtime_ms REAL NOT NULL, "
    "byte_offset INTEGER NOT NULL, content_hash_head TEXT NOT NULL, "
    "PRIMARY KEY (org_id, source, file_path)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS composer_cursors ("
    "org_id TEXT NOT NULL, source TEXT NOT NULL, composer_id TEXT NOT NULL, bubble_count INTEGER NOT NULL, "
    "max_created_at INTEGER NOT NULL, "
    "PRIMARY KEY (org_id, source, composer_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS fact_cursors ("
    "org_id TEXT NOT NULL, source TEXT NOT NULL, category TEXT NOT NULL, fact_identity TEXT NOT NULL, "
    "content_hash TEXT NOT NULL, "
    "PRIMARY KEY (org_id, source, category, fact_identity)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS cursor_meta ("
    "org_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY (org_id, key)) WITHOUT ROWID;";

constexpr const char* kUpsertFileCursor =
    "INSERT INTO file_cursors (org_id, source, file_path, mtime_ms, byte_offset, content_hash_head) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(org_id, source, file_path) DO UPDATE SET "
    "mtime_ms = excluded.mtime_ms, byte_offset = excluded.byte_offset, "
    "content_hash_head = excluded.content_hash_head";
constexpr const char* kUpsertComposerCursor =
    "INSERT INTO composer_cursors (org_id, source, composer_id, bubble_count, max_created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(org_id, source, composer_id) DO UPDATE SET "
    "bubble_count = excluded.bubble_count, max_created_at = excluded.max_created_at";

constexpr const char* kSelectFileCursor =
    "SELECT mtime_ms, byte_offset, content_hash_head FROM file_cursors "
    "WHERE org_id = ?1 AND source = ?2 AND file_path = ?3";
constexpr const char* kSelectComposerCursor =
    "SELECT bubble_count, max_created_at FROM composer_cursors "
    "WHERE org_id = ?1 AND source = ?2 AND composer_id = ?3";
constexpr const char* kUpsertFactCursor =
    "INSERT INTO fact_cursors (org_id, source, category, fact_identity, content_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(org_id, source, category, fact_identity) DO UPDATE SET content_hash = excluded.content_hash";
constexpr const char* kSelectMeta = "SELECT value FROM cursor_meta WHERE org_id = ?1 AND key = ?2";
constexpr std::string_view kUpsertMeta =
    "INSERT INTO cursor_meta (org_id, key, value) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(org_id, key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDeleteMeta = "DELETE FROM cursor_meta WHERE org_id = ?1 AND key = ?2";
constexpr std::string_view kDeleteFileCursors = "DELETE FROM file_cursors WHERE org_id = ?1";
constexpr std::string_view kDeleteComposerCursors = "DELETE FROM composer_cursors WHERE org_id = ?1";

constexpr std::string_view count_statement(CountedTable table) {
  switch (table) {
    case CountedTable::FactCursors:
      return "SELECT COUNT(*) FROM fact_cursors WHERE org_id = ?1";
    case CountedTable::FileCursors:
      return "SELECT COUNT(*) FROM file_cursors WHERE org_id = ?1";
    case CountedTable::ComposerCursors:
      return "SELECT COUNT(*) FROM composer_cursors WHERE org_id = ?1";
  }
  return "SELECT COUNT(*) FROM fact_cursors WHERE org_id = ?1";
}

// Whether the organisation has a row in the table: what the legacy repair asks, answered
// by one index probe instead of a count over every fact cursor on each cycle.
constexpr std::string_view exists_statement(CountedTable table) {
  switch (table) {
    case CountedTable::FactCursors:
      return "SELECT EXISTS (SELECT 1 FROM fact_cursors WHERE org_id = ?1)";
    case CountedTable::FileCursors:
      return "SELECT EXISTS (SELECT 1 FROM file_cursors WHERE org_id = ?1)";
    case CountedTable::ComposerCursors:
      return "SELECT EXISTS (SELECT 1 FROM composer_cursors WHERE org_id = ?1)";
  }
  return "SELECT EXISTS (SELECT 1 FROM fact_cursors WHERE org_id = ?1)";
}

// --- Small conversions ---

using internal::append_decimal;
using internal::wrap;

template <typename T>
Result<T> lift(sqlite::Result<T> result) {
  if (!result) return wrap(std::move(result).error());
  return std::move(result).value();
}

Status lift_status(sqlite::Status status) {
  if (!status) return wrap(std::move(status).error());
  return Unit{};
}

// An optional leading sign, one or more ASCII digits, a value that fits int64.
std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' itself but not a '+'.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

// --- CursorStoreError ---

CursorStoreError CursorStoreError::sqlite(SqliteError error) {
  CursorStoreError e;
  e.kind_ = Kind::Sqlite;
  e.sqlite_ = std::move(error);
  return e;
}

CursorStoreError CursorStoreError::serialize(std::string message) {
  CursorStoreError e;
  e.kind_ = Kind::Serialize;
  e.message_ = std::move(message);
  return e;
}

CursorStoreError CursorStoreError::corrupt_meta(std::string_view key, std::string value) {
  CursorStoreError e;
  e.kind_ = Kind::CorruptMeta;
  e.key_ = key;
  e.value_ = std::move(value);
  return e;
}

std::string CursorStoreError::text() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "cursor store sqlite error";
    case Kind::Serialize:
      return "cursor store serialization error";
    case Kind::CorruptMeta:
      return "cursor store meta `" + std::string(key_) + "` holds unparseable value `" + value_ + "`";
  }
  return {};
}

std::optional<std::string> CursorStoreError::source_text() const {
  switch (kind_) {
    case Kind::Sqlite:
      return sqlite_.text();
    case Kind::Serialize:
      return message_;
    case Kind::CorruptMeta:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string CursorStoreError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::Sqlite:
      out = "Sqlite(SqliteError { code: " + std::to_string(sqlite_.code) + ", message: ";
      append_escaped_debug(out, sqlite_.message);
      out += " })";
      break;
    case Kind::Serialize:
      out = "Serialize(";
      append_escaped_debug(out, message_);
      out += ")";
      break;
    case Kind::CorruptMeta:
      out = "CorruptMeta { key: ";
      append_escaped_debug(out, key_);
      out += ", value: ";
      append_escaped_debug(out, value_);
      out += " }";
      break;
  }
  return out;
}

collector_contracts::error::Error CursorStoreError::to_error() const {
  auto cause = source_text();
  if (!cause) return collector_contracts::error::Error(text());
  return collector_contracts::error::Error(std::move(*cause)).context(text());
}

// --- Free functions ---

void append_escaped_debug(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

sqlite::Result<sqlite::Connection> open_connection(const std::filesystem::path& path) {
  return sqlite::Connection::open_read_write(path);
}

// --- CursorStore ---

Result<CursorStore> CursorStore::init(sqlite::Connection conn, std::string org_id) {
  auto status = conn.exec(kSchema);
  if (!status) {
    conn.close();
    return wrap(std::move(status).error());
  }
  return CursorStore(std::move(conn), std::move(org_id));
}

Result<std::optional<FileCursor>> CursorStore::get(AgentSource source, std::string_view file_path) {
  auto stmt = conn_.cached(kSelectFileCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all_views(org_id_, enums::text(source), file_path); !s)
    return wrap(std::move(s).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return std::optional<FileCursor>();
  auto mtime = stmt->column_double(0);
  if (!mtime) return wrap(std::move(mtime).error());
  auto offset = stmt->column_uint64(1);
  if (!offset) return wrap(std::move(offset).error());
  auto head = stmt->column_text(2);
  if (!head) return wrap(std::move(head).error());
  return std::optional<FileCursor>(FileCursor{std::string(file_path), *mtime, *offset, std::move(*head)});
}

Result<std::optional<ComposerCursor>> CursorStore::get_composer(AgentSource source,
                                                                std::string_view composer_id) {
  auto stmt = conn_.cached(kSelectComposerCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all_views(org_id_, enums::text(source), composer_id); !s)
    return wrap(std::move(s).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return std::optional<ComposerCursor>();
  auto count = stmt->column_int64(0);
  if (!count) return wrap(std::move(count).error());
  auto newest = stmt->column_int64(1);
  if (!newest) return wrap(std::move(newest).error());
  return std::optional<ComposerCursor>(ComposerCursor{std::string(composer_id), *count, *newest});
}
Status CursorStore::put_file(AgentSource source, const FileCursor& cursor) {
  auto stmt = conn_.cached(kUpsertFileCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  auto s = stmt->bind_all_views(
      std::string_view(org_id_), enums::text(source), std::string_view(cursor.file_path), cursor.mtime_ms,
      static_cast<std::int64_t>(cursor.byte_offset), std::string_view(cursor.content_hash_head));
  if (s) s = stmt->run();
  return lift_status(std::move(s));
}

Status CursorStore::put_composer(AgentSource source, const ComposerCursor& cursor) {
  auto stmt = conn_.cached(kUpsertComposerCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  auto s =
      stmt->bind_all_views(std::string_view(org_id_), enums::text(source),
                           std::string_view(cursor.composer_id), cursor.bubble_count, cursor.max_created_at);
  if (s) s = stmt->run();
  return lift_status(std::move(s));
}

Status CursorStore::advance_facts(AgentSource source, std::span<const FactCursor> cursors) {
  // One commit for the whole list: a commit per row made this the slowest step of a
  // first cycle. A failure rolls the list back, so its facts are sent again.
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return wrap(std::move(tx).error());
  if (auto s = upsert_facts(source, cursors); !s) return s;
  if (auto s = tx->commit(); !s) return wrap(std::move(s).error());
  return Unit{};
}

Status CursorStore::upsert_facts(AgentSource source, std::span<const FactCursor> cursors) {
  auto stmt = conn_.cached(kUpsertFactCursor);
  if (!stmt) return wrap(std::move(stmt).error());
  const std::string_view source_text = enums::text(source);
  for (const auto& cursor : cursors) {
    auto s = stmt->bind_all_views(org_id_, source_text, cursor.category, cursor.fact_identity,
                                  cursor.content_hash);
    if (s) s = stmt->run();
    if (!s) return wrap(std::move(s).error());
    stmt->reset();
  }
  return Unit{};
}

Result<std::optional<std::string>> CursorStore::meta_get(std::string_view key) {
  auto stmt = conn_.cached(kSelectMeta);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all_views(org_id_, key); !s) return wrap(std::move(s).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto value = stmt->column_text(0);
  if (!value) return wrap(std::move(value).error());
  return std::optional<std::string>(std::move(*value));
}

Status CursorStore::meta_upsert(std::string_view key, std::string_view value) {
  auto stmt = conn_.prepare(kUpsertMeta);
  if (!stmt) return wrap(std::move(stmt).error());
  auto s = stmt->bind_all(org_id_, key, value);
  if (s) s = stmt->run();
  return lift_status(std::move(s));
}

Status CursorStore::meta_delete(std::string_view key) {
  auto stmt = conn_.prepare(kDeleteMeta);
  if (!stmt) return wrap(std::move(stmt).error());
  auto s = stmt->bind_all(org_id_, key);
  if (s) s = stmt->run();
  return lift_status(std::move(s));
}

Result<bool> CursorStore::meta_flag(std::string_view key) {
  auto value = meta_get(key);
  if (!value) return std::move(value).error();
  return value->has_value() && **value == "1";
}

Status CursorStore::mark_complete_sync(std::int64_t now_ms) {
  std::string text;
  append_decimal(text, now_ms);
  return meta_upsert(kLastCompleteSyncAtMs, text);
}

Result<std::optional<std::int64_t>> CursorStore::last_complete_sync_at_ms() {
  auto value = meta_get(kLastCompleteSyncAtMs);
  if (!value) return std::move(value).error();
  if (!value->has_value()) return std::optional<std::int64_t>();
  const auto parsed = parse_i64_text(**value);
  if (!parsed) return CursorStoreError::corrupt_meta(kLastCompleteSyncAtMs, std::move(**value));
  return std::optional<std::int64_t>(*parsed);
}

Result<std::optional<std::uint64_t>> CursorStore::last_batch_id_counter() {
  auto value = meta_get(kLastBatchIdCounter);
  if (!value) return std::move(value).error();
  if (!value->has_value()) return std::optional<std::uint64_t>();
  const std::string& text = **value;
  std::uint64_t counter = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::optional<std::uint64_t>();
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), counter);
  if (ec != std::errc() || end != text.data() + text.size()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(counter);
}

Status CursorStore::record_batch_id_counter(std::uint64_t counter) {
  return meta_upsert(kLastBatchIdCounter, std::to_string(counter));
}

Result<bool> CursorStore::needs_replay_backfill() { return meta_flag(kReplayBackfillNeeded); }

Status CursorStore::mark_replay_backfill_complete() {
  if (auto s = meta_upsert(kLegacyCursorRepairDone, "1"); !s) return s;
  return meta_delete(kReplayBackfillNeeded);
}

Result<std::int64_t> CursorStore::count_rows(CountedTable table) {
  return single_int(count_statement(table));
}

Result<bool> CursorStore::has_rows(CountedTable table) {
  auto value = single_int(exists_statement(table));
  if (!value) return std::move(value).error();
  return *value != 0;
}

Status CursorStore::truncate_log() {
  auto stmt = conn_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return wrap(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  // Its first column is 1 when another connection's reader or writer kept the log.
  if (!*row) return wrap(SqliteError{SQLITE_MISUSE, "checkpoint returned no row"});
  auto busy = stmt->column_int64(0);
  if (!busy) return wrap(std::move(busy).error());
  if (*busy != 0) return wrap(SqliteError{SQLITE_BUSY, "the log is in use by another connection"});
  return Unit{};
}

Result<std::int64_t> CursorStore::single_int(std::string_view sql) {
  auto stmt = conn_.prepare(sql);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all(org_id_); !s) return wrap(std::move(s).error());
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return wrap(SqliteError{SQLITE_MISUSE, "row query returned no row"});
  return lift(stmt->column_int64(0));
}

Result<bool> CursorStore::repair_legacy_cursors_without_fact_state() {
  auto done = meta_flag(kLegacyCursorRepairDone);
  if (!done) return std::move(done).error();
  if (*done) return false;
  auto pending = meta_flag(kReplayBackfillNeeded);
  if (!pending) return std::move(pending).error();
  if (*pending) return false;

  auto fact_rows = has_rows(CountedTable::FactCursors);
  if (!fact_rows) return std::move(fact_rows).error();
  if (*fact_rows) return false;
  auto file_rows = has_rows(CountedTable::FileCursors);
  if (!file_rows) return std::move(file_rows).error();
  auto composer_rows = has_rows(CountedTable::ComposerCursors);
  if (!composer_rows) return std::move(composer_rows).error();
  if (!*file_rows && !*composer_rows) return false;

  // Clearing the unit cursors and requesting the replay commit together: cleared
  // cursors without the flag would lose the replay's longer lookback.
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return wrap(std::move(tx).error());
  for (const auto sql : {kDeleteFileCursors, kDeleteComposerCursors}) {
    auto stmt = conn_.prepare(sql);
    if (!stmt) return wrap(std::move(stmt).error());
    auto s = stmt->bind_all(org_id_);
    if (s) s = stmt->run();
    if (!s) return wrap(std::move(s).error());
  }
  if (auto s = meta_upsert(kReplayBackfillNeeded, "1"); !s) return std::move(s).error();
  if (auto s = tx->commit(); !s) return wrap(std::move(s).error());
  return true;
}

}  // namespace collector_sync::cursor
