// The cursor store: per organisation, what the ingest service already accepted
// (unit cursors of transcript files and Cursor composers, fact cursors) and a few
// meta values; and the unsent-fact filter that reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/error.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_sync/sqlite.hpp"

namespace collector_sync::cursor {

using collector_contracts::enums::AgentSource;
using collector_contracts::facts::SessionFacts;
using sqlite::SqliteError;

// The error of every store operation.
class CursorStoreError {
 public:
  enum class Kind : std::uint8_t { Sqlite, Serialize, CorruptMeta };

  static CursorStoreError sqlite(SqliteError error);
  static CursorStoreError serialize(std::string message);
  static CursorStoreError corrupt_meta(std::string_view key, std::string value);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The SQLite error of `Sqlite`.
  [[nodiscard]] const SqliteError& sqlite_error() const { return sqlite_; }
  // The meta key and the stored value of `CorruptMeta`.
  [[nodiscard]] std::string_view key() const { return key_; }
  [[nodiscard]] const std::string& value() const { return value_; }

  // The display text, e.g. "cursor store sqlite error".
  [[nodiscard]] std::string text() const;
  // The text of the cause (the SQLite or JSON writer error), or none.
  [[nodiscard]] std::optional<std::string> source_text() const;
  // The debug form: the variant name with its payload.
  [[nodiscard]] std::string debug() const;
  // As a general error value: the display text over its cause.
  [[nodiscard]] collector_contracts::error::Error to_error() const;

  bool operator==(const CursorStoreError&) const = default;

 private:
  Kind kind_ = Kind::Sqlite;
  SqliteError sqlite_;
  std::string message_;   // Serialize
  std::string_view key_;  // CorruptMeta; always one of the fixed meta keys
  std::string value_;     // CorruptMeta
};

// The same as CursorStoreError::to_error, for VANTREL_RETURN_IF_ERROR.
[[nodiscard]] inline collector_contracts::error::Error to_error(const CursorStoreError& error) {
  return error.to_error();
}

template <typename T>
using Result = collector_contracts::error::Result<T, CursorStoreError>;
using Status = collector_contracts::error::Status<CursorStoreError>;

// Meta keys of `cursor_meta`.
inline constexpr std::string_view kLastCompleteSyncAtMs = "last_complete_sync_at_ms";
inline constexpr std::string_view kReplayBackfillNeeded = "replay_backfill_needed";
inline constexpr std::string_view kLegacyCursorRepairDone = "legacy_cursor_repair_done";
// The counter of the last batch id a cycle on this store gave out, in decimal.
inline constexpr std::string_view kLastBatchIdCounter = "last_batch_id_counter";

// Fact categories: the keys of SessionFacts.
inline constexpr std::string_view kMessages = "messages";
inline constexpr std::string_view kToolEvents = "tool_events";
inline constexpr std::string_view kFileEvents = "file_events";
inline constexpr std::string_view kCapabilitySnapshots = "capability_snapshots";
inline constexpr std::string_view kPullRequestLinks = "pull_request_links";

// The stored change signal of a transcript file.
struct FileCursor {
  std::string file_path;
  double mtime_ms = 0;
  std::uint64_t byte_offset = 0;
  std::string content_hash_head;

  bool operator==(const FileCursor&) const = default;
};

// The stored change signal of a Cursor composer.
struct ComposerCursor {
  std::string composer_id;
  std::int64_t bubble_count = 0;
  std::int64_t max_created_at = 0;

  bool operator==(const ComposerCursor&) const = default;
};

// The send state of one fact: one future row of `fact_cursors`.
struct FactCursor {
  std::string_view category;  // one of the fixed category texts above
  std::string fact_identity;
  std::string content_hash;  // "sha256:" + 64 lowercase hex digits

  bool operator==(const FactCursor&) const = default;
};

// The hash of a fact's key (its category and identity), for the tables the upload
// stage keeps of facts by their key.
std::size_t fact_key_hash(std::string_view category, std::string_view identity) noexcept;

// What the unsent-fact filter keeps, with the cursors to write once it is accepted.
struct UnsentFacts {
  SessionFacts facts;
  std::vector<FactCursor> fact_cursors;
  // The byte length of the compact JSON form of `facts`.
  std::size_t json_bytes = 0;
};

// A unit's facts with the identity, content hash and JSON length of each, in the
// filter's visiting order (category by category, facts in list order). Computing them
// needs no store, so any thread can do it.
struct PreparedFacts {
  SessionFacts facts;
  std::vector<FactCursor> cursors;
  std::vector<std::size_t> json_bytes;
};
PreparedFacts prepare_facts(AgentSource source, SessionFacts facts);

// Which prepared facts the filter keeps (one flag per entry of `cursors`) and the JSON
// length of the kept lists.
struct FilterPlan {
  std::vector<bool> keep;
  std::size_t json_bytes = 0;
};
// Moves the kept facts and their cursors out of `prepared`.
UnsentFacts take_unsent(PreparedFacts prepared, const FilterPlan& plan);

// Fact cursors of accepted batches still being written (on another connection) while
// the next batch is planned: the filter takes them as stored, so its plan is the one it
// would make after the writes. Of two cursors of one identity the one added later wins,
// as the upserts in order do. Holds views into the added lists, each of which must
// outlive its time here; an entry views the list whose hash it holds.
class PendingFactCursors {
 public:
  void add(std::span<const FactCursor> cursors);
  // Drops a list added before, once its writes are visible in the store; an identity
  // that a later list also holds keeps that list's hash.
  void remove(std::span<const FactCursor> cursors);
  // The hash the writes store for this identity, or null when they write none.
  [[nodiscard]] const std::string* hash(std::string_view category, std::string_view identity) const;
  // Whether any of them is of `category` and has an identity beginning with `prefix`
  // (its source and session parts): when not, no fact of that session needs a look.
  [[nodiscard]] bool holds_session(std::string_view category, std::string_view prefix) const;

 private:
  struct Key {
    std::string_view category;
    std::string_view identity;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  std::unordered_map<Key, const std::string*, KeyHash> by_key_;
  // Cursors per category and session prefix ("{category}\n{prefix}"), owned: a list
  // that leaves must not take another's key text with it.
  std::unordered_map<std::string, std::size_t> sessions_;
};

// Tables whose rows of one organisation can be counted. A closed set: the count
// statement of each is a fixed text.
enum class CountedTable : std::uint8_t { FactCursors, FileCursors, ComposerCursors };

// Appends `s` in double quotes with '"' and '\\' escaped: a text in a debug form.
void append_escaped_debug(std::string& out, std::string_view s);

// The identity text of an ordered list of parts: each part as its byte length in
// decimal, ':', the part; the encoded parts joined with '|'.
std::string fact_identity(std::span<const std::string_view> parts);

// Opens (creating it when missing) the database file of one organisation's store.
sqlite::Result<sqlite::Connection> open_connection(const std::filesystem::path& path);

class CursorStore {
 public:
  // Applies the pragmas (a write-ahead log, checkpointed every 2,000 pages so that it
  // stays a small multiple of 8 MB whatever a cycle writes) and creates the missing
  // tables. On failure the connection is closed.
  static Result<CursorStore> init(sqlite::Connection conn, std::string org_id);

  // The file cursor of `file_path`, or none.
  Result<std::optional<FileCursor>> get(AgentSource source, std::string_view file_path);
  // The composer cursor of `composer_id`, or none.
  Result<std::optional<ComposerCursor>> get_composer(AgentSource source, std::string_view composer_id);

  // Upserts a unit's row once it was accepted: a transcript file's cursor, or a Cursor
  // composer's.
  Status put_file(AgentSource source, const FileCursor& cursor);
  Status put_composer(AgentSource source, const ComposerCursor& cursor);

  // Drops the facts already accepted with the same content; the rest keep their
  // order, each with its fact cursor. Reads the store and never writes it.
  Result<UnsentFacts> filter_unsent_facts(AgentSource source, SessionFacts facts);
  // The same over facts prepared beforehand. Within a read transaction of the caller's
  // its lookups share one snapshot and one lock.
  Result<UnsentFacts> filter_prepared(AgentSource source, PreparedFacts prepared);
  // The lookups alone: the facts stay where they are, so a unit that does not fit into
  // a batch can be planned again for the next one.
  Result<FilterPlan> plan_filter(AgentSource source, const PreparedFacts& prepared,
                                 const PendingFactCursors& pending = {});
  // Whether the store holds `content_hash` for this fact identity.
  Result<bool> stored_fact_hash(AgentSource source, std::string_view category, std::string_view identity,
                                std::string_view content_hash);
  // Upserts the fact cursors in list order, in one transaction: on a failure none of
  // them is written.
  Status advance_facts(AgentSource source, std::span<const FactCursor> cursors);
  // The same upserts inside the caller's transaction; stops at the first failure.
  Status upsert_facts(AgentSource source, std::span<const FactCursor> cursors);

  Status mark_complete_sync(std::int64_t now_ms);
  Result<std::optional<std::int64_t>> last_complete_sync_at_ms();
  Result<bool> needs_replay_backfill();
  Status mark_replay_backfill_complete();
  // The counter of the last batch id a cycle on this store gave out; none when no cycle
  // recorded one or the stored text is not an unsigned decimal that fits 64 bits (the
  // value only keeps later ids apart, so a damaged one is dropped, not an error).
  Result<std::optional<std::uint64_t>> last_batch_id_counter();
  Status record_batch_id_counter(std::uint64_t counter);
  // A store with unit cursors but no fact cursors (written before fact cursors
  // existed) gets its unit cursors cleared and a replay backfill requested, once.
  // True when the repair ran.
  Result<bool> repair_legacy_cursors_without_fact_state();

  // The organisation's rows in one table.
  Result<std::int64_t> count_rows(CountedTable table);

  // Copies the write-ahead log into the database and truncates it to nothing, so no
  // log is left beside the store between cycles. Fails when another connection still
  // reads or writes it, or when the database cannot grow (a full disk).
  Status truncate_log();

  // For the unit cursor writes that follow an accepted upload.
  [[nodiscard]] sqlite::Connection& connection() { return conn_; }
  [[nodiscard]] const std::string& org_id() const { return org_id_; }

 private:
  CursorStore(sqlite::Connection conn, std::string org_id)
      : conn_(std::move(conn)), org_id_(std::move(org_id)) {}

  Result<std::optional<std::string>> meta_get(std::string_view key);
  Status meta_upsert(std::string_view key, std::string_view value);
  Status meta_delete(std::string_view key);
  Result<bool> meta_flag(std::string_view key);
  Result<bool> has_rows(CountedTable table);
  // The one integer that `sql` (bound to the organisation id) returns.
  Result<std::int64_t> single_int(std::string_view sql);

  sqlite::Connection conn_;
  std::string org_id_;
};

}  // namespace collector_sync::cursor
