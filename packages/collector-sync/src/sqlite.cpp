/*
 * Wraps the SQLite C library in owning types. Connection opens a database after checking the
 * loaded library's version, turns on extended result codes and a busy timeout, and keeps a cache
 * of prepared statements for fixed SQL. Statement binds parameters, steps and reads typed columns,
 * then finalises what it owns or only resets a cached statement. Transaction begins on a
 * connection and rolls back on destruction unless its commit succeeded. Failures come back as
 * SqliteError values carrying a code and a message.
 */
#include "collector_sync/sqlite.hpp"

#include <sqlite3.h>

#include <string>
#include <system_error>
#include <utility>

namespace collector_sync::sqlite {

// Refuses to build against headers older than kOldestSqliteVersion. check_sqlite_version repeats
// the check at run time, because the library loaded can differ from the headers used to build.
static_assert(SQLITE_VERSION_NUMBER >= kOldestSqliteVersion,
              "SQLite 3.51.3 or later is needed (older releases have the WAL-reset bug): run scripts/setup");

collector_contracts::error::Error to_error(const SqliteError& error) {
  return collector_contracts::error::Error(error.text());
}
namespace {

// How long, in milliseconds, a statement waits on a locked database before SQLITE_BUSY is
// returned. open_with sets it on every connection.
constexpr int kBusyTimeoutMs = 5000;

// Names a column's storage class for type_mismatch messages. Any code not matched, SQLITE_NULL
// among them, reads as "NULL".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// 3051003 -> "3.51.3".
std::string version_text(int version) {
  return std::to_string(version / 1'000'000) + "." + std::to_string(version / 1000 % 1000) + "." +
         std::to_string(version % 1000);
}

// Gives SQLITE_MISMATCH with a message such as "column 2 holds NULL where INTEGER is expected".
SqliteError type_mismatch(int column, int stored, const char* wanted) {
  return SqliteError{SQLITE_MISMATCH, "column " + std::to_string(column) + " holds " + type_name(stored) +
                                          " where " + wanted + " is expected"};
}

}  // namespace

std::string SqliteError::text() const { return "sqlite error " + std::to_string(code) + ": " + message; }

// --- Statement ---

Statement::~Statement() { release(); }

// The moved-from statement keeps owned_, but its null handle turns its later release into a no-op.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owned_(other.owned_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    owned_ = other.owned_;
  }
  return *this;
}

// An owned statement is finalised. A borrowed one from the connection's cache is only reset and
// unbound, so the next cached call gets it clean while the connection keeps ownership.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

// With extended result codes on, `rc` is already the extended code.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// The message is read from the connection that owns the statement, so it describes that
// connection's latest failure.
SqliteError Statement::error_from(int rc) const {
  return SqliteError{rc, sqlite3_errmsg(sqlite3_db_handle(stmt_))};
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away as soon as
  // bind returns.
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return error_from(rc);
  return collector_contracts::error::Unit{};
}

Status Statement::bind_view(int index, std::string_view text) {
  // SQLITE_STATIC makes no copy. The text must stay alive and unchanged until the statement is
  // reset, rebound or released.
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return error_from(rc);
  return collector_contracts::error::Unit{};
}

Status Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return error_from(rc);
  return collector_contracts::error::Unit{};
}

Status Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return error_from(rc);
  return collector_contracts::error::Unit{};
}

// Returns true for each row and false once the statement is done. Any other code becomes an error
// with the connection's message.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_from(rc);
}

// Steps past every row until done, for statements run only for their effect.
Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return collector_contracts::error::Unit{};
  }
}

// Only a stored TEXT value is accepted, with no conversion from other types. The view points into
// SQLite's memory and lasts only until the next step or reset.
Result<std::string_view> Statement::column_text_view(int column) {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return type_mismatch(column, type, "TEXT");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return error_from(SQLITE_NOMEM);
  return std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::string> Statement::column_text(int column) {
  auto view = column_text_view(column);
  if (!view) return std::move(view).error();
  return std::string(*view);
}

Result<std::int64_t> Statement::column_int64(int column) {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return type_mismatch(column, type, "INTEGER");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// Reads the column as a signed 64-bit value and rejects negatives, so -1 gives an error instead of
// wrapping to the largest unsigned value.
Result<std::uint64_t> Statement::column_uint64(int column) {
  auto value = column_int64(column);
  if (!value) return std::move(value).error();
  if (*value < 0) {
    return SqliteError{SQLITE_MISMATCH, "column " + std::to_string(column) + " holds " +
                                            std::to_string(*value) +
                                            ", out of range for an unsigned integer"};
  }
  return static_cast<std::uint64_t>(*value);
}

// Unlike the typed readers, this one never fails. NULL, INTEGER and REAL columns, and an empty
// value, all give an empty view.
std::string_view Statement::column_bytes_view(int column) {
  const int type = sqlite3_column_type(stmt_, column);
  const void* data = nullptr;
  if (type == SQLITE_TEXT) {
    data = sqlite3_column_text(stmt_, column);
  } else if (type == SQLITE_BLOB) {
    data = sqlite3_column_blob(stmt_, column);
  }
  if (data == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// An INTEGER is widened to double, so a whole number stored as INTEGER still reads as REAL. TEXT,
// BLOB and NULL are rejected.
Result<double> Statement::column_double(int column) {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  return type_mismatch(column, type, "REAL");
}

// Compares the given version number with kOldestSqliteVersion and answers SQLITE_CANTOPEN when it
// is older.
Status check_sqlite_version(int version) {
  if (version >= kOldestSqliteVersion) return collector_contracts::error::Unit{};
  return SqliteError{SQLITE_CANTOPEN, "SQLite " + version_text(version) + " is older than " +
                                          version_text(kOldestSqliteVersion) +
                                          ", the oldest that does not risk corrupting a WAL database"};
}

// --- Connection ---

Result<Connection> Connection::open_read_write(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  // A NUL in the path would cut the C string handed to SQLite short, so the path is rejected
  // before any open.
  if (raw.find('\0') != std::string::npos) {
    return SqliteError{SQLITE_CANTOPEN, "database path contains a NUL byte"};
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return SqliteError{SQLITE_CANTOPEN, "cannot make the database path absolute: " + ec.message()};

  // SQLITE_OPEN_NOMUTEX drops the connection's own locking, so one connection must be used by only
  // one thread at a time. SQLITE_OPEN_CREATE creates a missing file.
  auto conn = open_with(absolute.c_str(),
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  // SQLite falls back to read-only when the OS refuses write access; such a store would
  // only fail later, at its first write.
  if (conn.ok() && sqlite3_db_readonly(conn->handle(), "main") == 1) {
    return SqliteError{SQLITE_READONLY, "the database file is read-only: " + absolute.string()};
  }
  return conn;
}

Result<Connection> Connection::open_read_only_uri(const std::string& uri) {
  if (uri.find('\0') != std::string::npos)
    return SqliteError{SQLITE_CANTOPEN, "database URI contains a NUL byte"};
  return open_with(uri.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_with(const char* name, int flags) {
  // The version checked is that of the library actually loaded, and it is checked on every open.
  auto version = check_sqlite_version(sqlite3_libversion_number());
  if (!version) return std::move(version).error();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A handle is returned even on most failures; it carries the message.
    SqliteError error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    // When a handle exists, its extended code replaces the primary rc. Closing a null handle does
    // nothing.
    if (db != nullptr) error.code = sqlite3_extended_errcode(db);
    sqlite3_close(db);
    return error;
  }
  Connection conn(db);
  // From here on, every rc seen on this connection is the extended code.
  sqlite3_extended_result_codes(db, 1);
  const int busy_rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // If the busy timeout cannot be set, conn's destructor closes the handle while the error is
  // returned.
  if (busy_rc != SQLITE_OK) return conn.last_error(busy_rc);
  return conn;
}

Connection::~Connection() { close(); }

// The moved-from connection is left with no handle and an empty cache, so its destructor finalises
// and closes nothing.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

void Connection::close() {
  // The connection owns its cached statements and finalises them here, so a Statement handed out
  // by cached must not outlive its connection.
  for (const auto& entry : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  if (db_ != nullptr) {
    // Every statement is finalised above or by its owner, so close cannot be busy.
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

SqliteError Connection::last_error(int rc) const {
  // With no handle, only SQLite's generic text for rc is available.
  if (db_ == nullptr) return SqliteError{rc, sqlite3_errstr(rc)};
  const int code = sqlite3_extended_errcode(db_);
  // The connection's extended code is preferred; rc is used only when the connection reports
  // SQLITE_OK.
  return SqliteError{code != SQLITE_OK ? code : rc, sqlite3_errmsg(db_)};
}

Status Connection::exec(const char* sql) {
  if (db_ == nullptr) return SqliteError{SQLITE_MISUSE, "the connection is closed"};
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message from exec; it is copied into the error and then freed.
    SqliteError error{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return error;
  }
  return collector_contracts::error::Unit{};
}

Result<Statement> Connection::cached(const char* sql) {
  const std::string_view key(sql);
  for (const auto& entry : cache_) {
    // The cache keeps a view of the SQL, so the text must outlive the connection, as a string
    // literal does. The same literal matches by address, and equal text at another address matches
    // by content. Each lookup scans the cache in order.
    if (entry.sql.data() == key.data() || entry.sql == key) return Statement(entry.stmt, false);
  }
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused many times.
  const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) return last_error(rc);
  cache_.push_back(CachedStatement{key, stmt});
  return Statement(stmt, false);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The caller owns this statement, and it is finalised when the Statement is released.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return last_error(rc);
  return Statement(stmt, true);
}

// --- Transaction ---

Result<Transaction> Transaction::begin(Connection& conn) {
  // BEGIN IMMEDIATE takes the write lock at once. A conflict therefore shows here, after up to the
  // busy timeout, rather than at the first write.
  auto status = conn.exec("BEGIN IMMEDIATE");
  if (!status) return std::move(status).error();
  return Transaction(conn);
}

Result<Transaction> Transaction::begin_read(Connection& conn) {
  // A deferred BEGIN takes no lock until the first read, so it suits read-only work.
  auto status = conn.exec("BEGIN");
  if (!status) return std::move(status).error();
  return Transaction(conn);
}

Transaction::~Transaction() {
  // The rollback's own failure cannot be reported from here; SQLite rolls back a
  // transaction that it could not finish when the connection closes.
  if (conn_ != nullptr) static_cast<void>(conn_->exec("ROLLBACK"));
}

Status Transaction::commit() {
  auto status = conn_->exec("COMMIT");
  // Only a successful COMMIT disarms the destructor. After a failed COMMIT the destructor still
  // issues ROLLBACK.
  if (status) conn_ = nullptr;
  return status;
}

}  // namespace collector_sync::sqlite
