// A thin RAII layer over the SQLite C API: one owned connection with its cache of
// prepared statements, statements that reset themselves on every path, typed
// column reads that refuse a stored value of the wrong type or range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace collector_sync::sqlite {

// A failed SQLite call: its extended result code and SQLite's message.
struct SqliteError {
  int code = 0;
  std::string message;

  // "sqlite error {code}: {message}"
  [[nodiscard]] std::string text() const;
  bool operator==(const SqliteError&) const = default;
};

// As a general error value: text().
[[nodiscard]] collector_contracts::error::Error to_error(const SqliteError& error);

template <typename T>
using Result = collector_contracts::error::Result<T, SqliteError>;
using Status = collector_contracts::error::Status<SqliteError>;

// The oldest SQLite a database is opened on, as sqlite3_libversion_number() counts: 3.51.3.
// Older releases have the WAL-reset bug, which can corrupt a WAL database that one
// connection writes while another reads (as the cursor store's two connections do).
inline constexpr int kOldestSqliteVersion = 3051003;

// Fails, naming the version found and the one needed, when `version` (numbered as
// kOldestSqliteVersion) is older than kOldestSqliteVersion. Every open checks the SQLite
// it runs on with this.
Status check_sqlite_version(int version);

// A prepared statement in use. Leaving scope resets it and clears its bindings,
// whatever path the caller took, so a cached statement is always ready for the
// next use; an owned (uncached) statement is finalised as well.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;

  // Parameters are numbered from 1, as ?1, ?2, ... in the statement text.
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  // Binds text without copying it: for hot lookups whose arguments outlive the
  // statement's use in the caller's scope.
  Status bind_view(int index, std::string_view text);
  // Binds the arguments as ?1, ?2, ... in order; stops at the first failure.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    return bind_each(true, args...);
  }
  // The same, binding texts without a copy (see bind_view).
  template <typename... Args>
  Status bind_all_views(const Args&... args) {
    return bind_each(false, args...);
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done (a write, or a query whose rows are not wanted).
  Status run();

  // Makes the statement ready for its next use within the same scope.
  void reset();

  // Column reads of the current row, numbered from 0. A value of another stored
  // type (or out of range) is an error, never a silent conversion.
  Result<std::string> column_text(int column);
  // The same without a copy; valid until the next step or reset.
  Result<std::string_view> column_text_view(int column);
  Result<std::int64_t> column_int64(int column);
  // An INTEGER that is not negative.
  Result<std::uint64_t> column_uint64(int column);
  // The bytes of a TEXT or BLOB value; empty for any other type. Valid until the next
  // step or reset.
  std::string_view column_bytes_view(int column);
  // A REAL, or an INTEGER converted to one.
  Result<double> column_double(int column);

 private:
  template <typename... Args>
  Status bind_each(bool copy, const Args&... args) {
    Status result = collector_contracts::error::Unit{};
    int index = 0;
    const auto one = [&](const auto& arg) {
      ++index;
      if (result) result = bind_one(index, arg, copy);
    };
    (one(args), ...);
    return result;
  }
  Status bind_one(int index, std::string_view text, bool copy) {
    return copy ? bind(index, text) : bind_view(index, text);
  }
  Status bind_one(int index, std::int64_t value, bool /*copy*/) { return bind(index, value); }
  Status bind_one(int index, double value, bool /*copy*/) { return bind(index, value); }

  SqliteError error_from(int rc) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;
};

// One open database connection; closing it finalises every cached statement.
// Used from one thread only (it is opened without SQLite's mutex).
class Connection {
 public:
  // Opens `path` read-write, creating a missing file, with URI file names allowed
  // and without the per-connection mutex. The path is made absolute first, so a
  // path text beginning with "file:" stays a file name and never becomes a URI.
  // Extended result codes are on; a locked database is waited on for 5,000 ms. Fails
  // with SQLITE_READONLY when the file can only be opened read-only.
  static Result<Connection> open_read_write(const std::filesystem::path& path);

  // Opens the database a "file:" URI names, read-only (its query parameters may narrow
  // that further), without the per-connection mutex; result codes and waiting as above.
  // Never creates the database file.
  static Result<Connection> open_read_only_uri(const std::string& uri);

  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  // Closes the connection (also done by the destructor).
  void close();

  // Runs a batch of statements separated by ';' (no parameters, no rows wanted).
  Status exec(const char* sql);

  // A statement from the connection's cache, prepared on its first use. `sql` must
  // be a fixed text that lives as long as the connection. A cached statement may
  // not be in use twice at once.
  Result<Statement> cached(const char* sql);
  // A statement prepared for this call only, finalised when it leaves scope.
  Result<Statement> prepare(std::string_view sql);

  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with(const char* name, int flags);
  SqliteError last_error(int rc) const;

  struct CachedStatement {
    std::string_view sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_ = nullptr;
  std::vector<CachedStatement> cache_;
};

// An explicit transaction; rolled back when it leaves scope without `commit`.
class Transaction {
 public:
  // BEGIN IMMEDIATE: takes the write lock at once (waiting as any statement does).
  static Result<Transaction> begin(Connection& conn);
  // BEGIN (deferred): for a run of reads that should share one snapshot and one lock.
  static Result<Transaction> begin_read(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;

  Status commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace collector_sync::sqlite
