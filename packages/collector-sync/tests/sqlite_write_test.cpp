// What a read-write connection writes, against real SQLite files: every commit is seen
// at once by another connection (of this process or of SQLite's default VFS), a commit
// that cannot be written fails and leaves the store as it was, and whatever a killed
// writer leaves behind opens whole with every committed row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "collector_sync/sqlite.hpp"
#include "store_fixture.hpp"
#include "test_support.hpp"

namespace collector_sync {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using test_support::exec_sql;
using test_support::query_int;
using test_support::TempDir;

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v TEXT NOT NULL) WITHOUT ROWID;";

Connection open_rw(const fs::path& db) {
  auto conn = Connection::open_read_write(db);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().text());
  return std::move(conn).value();
}

// A row of a few hundred bytes whose key spreads the rows over the whole table, so that
// each commit writes many pages, and one transaction spills pages before it commits.
void insert_rows(Connection& conn, int from, int to) {
  auto stmt = conn.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
  ASSERT_TRUE(stmt.ok());
  for (int i = from; i < to; ++i) {
    const std::string key =
        std::to_string((static_cast<std::uint64_t>(i) * 2654435761U) % 1000003) + ":" + std::to_string(i);
    ASSERT_TRUE(stmt->bind_all(key, std::string(300, static_cast<char>('a' + i % 26))).ok());
    ASSERT_TRUE(stmt->run().ok());
    stmt->reset();
  }
}

void commit_rows(Connection& conn, int from, int to) {
  exec_sql(conn, "BEGIN");
  insert_rows(conn, from, to);
  exec_sql(conn, "COMMIT");
}

// The count through SQLite's own VFS, as another program would read the file.
std::int64_t count_with_default_vfs(const fs::path& db) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  std::int64_t count = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return count;
}

std::string integrity(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA integrity_check");
  EXPECT_TRUE(stmt.ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row);
  auto text = stmt->column_text(0);
  return text.ok() ? *text : "unreadable";
}

TEST(SqliteWrites, EveryCommitIsSeenAtOnceAcrossCheckpointsAndRollbacks) {
  TempDir dir;
  const fs::path db = dir.path() / "store.sqlite3";
  Connection writer = open_rw(db);
  exec_sql(writer, kSchema);
  // Small checkpoints and a small cache: checkpoints, log restarts and pages spilled
  // before a commit all happen within the test.
  exec_sql(writer, "PRAGMA wal_autocheckpoint = 64; PRAGMA cache_size = 20;");
  Connection reader = open_rw(db);
  exec_sql(reader, "PRAGMA synchronous = NORMAL");

  int rows = 0;
  for (int round = 0; round < 40; ++round) {
    const int size = round % 5 == 0 ? 400 : 25;
    commit_rows(writer, rows, rows + size);
    rows += size;
    ASSERT_EQ(query_int(reader, "SELECT COUNT(*) FROM t"), rows) << "round " << round;
    ASSERT_EQ(count_with_default_vfs(db), rows) << "round " << round;
    if (round % 7 == 3) {
      // A transaction large enough to spill, rolled back; then the other connection
      // writes, and the first again.
      exec_sql(writer, "BEGIN");
      insert_rows(writer, 1'000'000, 1'000'400);
      exec_sql(writer, "ROLLBACK");
      commit_rows(reader, rows, rows + 30);
      rows += 30;
      ASSERT_EQ(query_int(writer, "SELECT COUNT(*) FROM t"), rows) << "round " << round;
    }
  }
  EXPECT_EQ(integrity(writer), "ok");
}

// A commit small enough to be written in one call, and one written in many.
TEST(SqliteWrites, ACommitThatCannotBeWrittenFailsAndTheStoreKeepsWhatWasCommitted) {
  for (const int commit_rows_count : {150, 3000}) {
    SCOPED_TRACE(commit_rows_count);
    TempDir dir;
    const fs::path db = dir.path() / "store.sqlite3";
    {
      Connection conn = open_rw(db);
      exec_sql(conn, kSchema);
      commit_rows(conn, 0, 50);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      Connection conn = open_rw(db);
      // As the cursor store writes: no sync at a commit. A first commit maps the shared
      // index, as in a connection that has been in use.
      if (!conn.exec("PRAGMA synchronous = NORMAL; INSERT INTO t (k, v) VALUES ('first', 'x'); "
                     "DELETE FROM t WHERE k = 'first';")
               .ok())
        _exit(2);
      // No file may grow by more than 8 KiB: the commit's log frames do.
      std::uintmax_t largest = 32 * 1024;
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        const auto size = fs::file_size(db.string() + suffix, ec);
        if (!ec && size > largest) largest = size;
      }
      const rlimit limit{largest + 8 * 1024, largest + 8 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      if (!conn.exec("BEGIN").ok()) _exit(4);
      auto stmt = conn.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
      if (!stmt.ok()) _exit(5);
      for (int i = 0; i < commit_rows_count; ++i) {
        if (!stmt->bind_all("big:" + std::to_string(i), std::string(300, 'z')).ok()) _exit(6);
        if (!stmt->run().ok()) _exit(0);  // a spill that cannot be written fails here
        stmt->reset();
      }
      _exit(conn.exec("COMMIT").ok() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the commit reported success";
    Connection conn = open_rw(db);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 50);
    EXPECT_EQ(integrity(conn), "ok");
    commit_rows(conn, 50, 60);
    EXPECT_EQ(count_with_default_vfs(db), 60);
  }
}

TEST(SqliteWrites, AWriterKilledMidTransactionLeavesEveryCommittedRow) {
  TempDir dir;
  const fs::path db = dir.path() / "store.sqlite3";
  {
    Connection conn = open_rw(db);
    exec_sql(conn, kSchema);
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    Connection conn = open_rw(db);
    if (!conn.exec("PRAGMA wal_autocheckpoint = 64; PRAGMA cache_size = 20;").ok()) _exit(2);
    int rows = 0;
    for (int round = 0; round < 20; ++round) {
      commit_rows(conn, rows, rows + 100);
      rows += 100;
    }
    // Committed: 2000 rows. Then a large transaction, killed before its commit.
    if (write(pipe_fds[1], "x", 1) != 1) _exit(3);
    static_cast<void>(conn.exec("BEGIN"));
    insert_rows(conn, 1'000'000, 1'002'000);
    pause();
    _exit(4);
  }
  close(pipe_fds[1]);
  char byte = 0;
  ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
  close(pipe_fds[0]);
  // Give the writer time to spill some of its transaction.
  usleep(200'000);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(count_with_default_vfs(db), 2000);
  Connection conn = open_rw(db);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 2000);
  EXPECT_EQ(integrity(conn), "ok");
}

}  // namespace
}  // namespace collector_sync
