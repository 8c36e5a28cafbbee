// Cursor's chat store as sync units: a private copy of its database, the composers in
// it, each composer's bubbles in order, and one unit per composer that is recent enough
// and changed since its last accepted upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "collector_contracts/error.hpp"
#include "collector_contracts/json.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/sqlite.hpp"
#include "collector_sync/sync_cycle.hpp"

namespace collector_sync::cursor_reader {

// The prefix of the temporary directories that hold a copy of Cursor's database.
inline constexpr std::string_view kSnapshotDirPrefix = "vantrel-cursor-";

class CursorReadError {
 public:
  enum class Kind : std::uint8_t { Io, Sqlite, Store };

  // `what` names the file operation, e.g. "copy /a to /b".
  static CursorReadError io(std::string what, std::error_code code);
  static CursorReadError sqlite(sqlite::SqliteError error);
  static CursorReadError store(cursor::CursorStoreError error);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const sqlite::SqliteError& sqlite_error() const { return sqlite_; }

  // "cursor snapshot io error", "cursor snapshot sqlite error" or "cursor cursor-store error".
  [[nodiscard]] std::string text() const;
  // The text of the cause: the file-system error, the SQLite error or the store error.
  [[nodiscard]] std::string source_text() const;
  // The variant name with its payload.
  [[nodiscard]] std::string debug() const;
  // As a general error value: the display text over its cause (and the store's own).
  [[nodiscard]] collector_contracts::error::Error to_error() const;

 private:
  Kind kind_ = Kind::Io;
  std::string io_what_;
  std::error_code io_code_;
  sqlite::SqliteError sqlite_;
  std::optional<cursor::CursorStoreError> store_;
};

template <typename T>
using Result = collector_contracts::error::Result<T, CursorReadError>;

// One "composerData:" row.
struct ComposerRow {
  std::string composer_id;
  std::optional<std::string> model;        // "modelConfig"."modelName" when text
  std::optional<std::int64_t> created_at;  // "createdAt" when an integer within int64

  bool operator==(const ComposerRow&) const = default;
};

// A private copy of Cursor's database (with its "-wal" and "-shm" files when they exist)
// in a directory of its own, opened read-only. Leaving scope closes the connection and
// then removes the directory; a failure to remove it is ignored.
class CursorSnapshot {
 public:
  // Copies `db_path` into a new directory "vantrel-cursor-XXXXXX" (mode 0700) below the
  // absolute form of `scratch_dir`, which must exist. Fails with `Io` when the directory
  // or a copy cannot be made and with `Sqlite` when the copy cannot be opened; the
  // directory is removed again on either failure. Never writes the source files.
  static Result<CursorSnapshot> open(const std::filesystem::path& db_path,
                                     const std::filesystem::path& scratch_dir);

  CursorSnapshot(CursorSnapshot&& other) noexcept;
  CursorSnapshot& operator=(CursorSnapshot&&) = delete;
  CursorSnapshot(const CursorSnapshot&) = delete;
  CursorSnapshot& operator=(const CursorSnapshot&) = delete;
  ~CursorSnapshot();

  [[nodiscard]] sqlite::Connection& connection() { return conn_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // One parser for every value read from the copy: its buffers grow once, not per query.
  [[nodiscard]] collector_contracts::json::Parser& parser() { return parser_; }

 private:
  CursorSnapshot(sqlite::Connection conn, std::filesystem::path dir)
      : conn_(std::move(conn)), dir_(std::move(dir)) {}
  sqlite::Connection conn_;
  std::filesystem::path dir_;
  collector_contracts::json::Parser parser_;
};

// The "file:" address of a database path: "%", "?" and "#" escaped (in that order), so
// no character of the path can become a query or fragment; opened "mode=ro". Not
// "immutable=1": that would make SQLite ignore the copied write-ahead log, and chats the
// editor has not checkpointed yet would never be read.
std::string snapshot_uri(std::string_view path);

// The GLOB pattern of one composer's bubble keys, "bubbleId:" + id + ":*", with every
// "*", "?" and "[" of the id written as "[*]", "[?]", "[[]" so it matches only itself.
std::string bubble_glob_pattern(std::string_view composer_id);

// Every composer row in the order SQLite returns them. A value that is not a JSON
// object still gives a row, without model and creation time; a key that is not valid
// UTF-8 gives none. `Sqlite` when the query fails or a key is not text.
Result<std::vector<ComposerRow>> list_composers(CursorSnapshot& snapshot);

// The composer's bubbles, each with "__composer_id", "__model" (null without one) and,
// when the composer has a creation time, "__started_at" set, sorted stably by
// `bubble_order_is_less`. Values that are not JSON objects are skipped, and so are keys
// that hold a further ":" after the composer's prefix (the bubbles of a composer whose
// id merely begins with this one and a ":"). `Sqlite` when the query fails.
Result<std::vector<collector_contracts::json::Value>> read_bubbles(CursorSnapshot& snapshot,
                                                                   const ComposerRow& composer);

// Bubbles without a time first, then by time, then by "bubbleId" bytes (missing: "").
bool bubble_order_is_less(const collector_contracts::json::Value& a,
                          const collector_contracts::json::Value& b);

// The latest bubble time, none when no bubble has one.
std::optional<std::int64_t> newest_bubble_created_at(
    std::span<const collector_contracts::json::Value> bubbles);

// Removes the snapshot directories a process that died left in `scratch_dir`: each holds
// a copy of the user's whole chat history. Failures are ignored.
void remove_stale_snapshots(const std::filesystem::path& scratch_dir);

// One unit per composer, in listing order, that passes the lookback test (the later of
// its creation time and its newest bubble, when it has either, not before `cutoff_ms`)
// and has no composer cursor, another bubble count, or a bubble newer than the stored
// newest one. A bubble changed in place (same count, same newest time) is not noticed.
// Reads the store and never writes it; any failure ends the call with no units.
Result<std::vector<sync_cycle::SyncUnit>> assemble_cursor_units(const std::filesystem::path& db_path,
                                                                const std::filesystem::path& scratch_dir,
                                                                cursor::CursorStore& store,
                                                                std::int64_t cutoff_ms);

}  // namespace collector_sync::cursor_reader
