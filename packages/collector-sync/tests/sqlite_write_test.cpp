// What a read-write connection writes, against real SQLite files: every commit is seen
// at once by another connection (of this process or of another program), a commit
// that cannot be written fails and leaves the store as it was, and whatever a killed
// writer leaves behind opens whole with every committed row, also while another
// connection reads. A SQLite older than the oldest sound one is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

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
using ::testing::HasSubstr;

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
      // A transaction large enough to spill, rolled back, in a log that starts again;
      // then the other connection writes, and the first again.
      exec_sql(writer, "PRAGMA wal_checkpoint(TRUNCATE)");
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

// Whether another connection, through SQLite's own VFS, can take the writer lock and
// commit a row.
bool another_connection_commits(const fs::path& db) {
  sqlite3* raw = nullptr;
  bool ok = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_busy_timeout(raw, 2000) == SQLITE_OK;
  ok = ok && sqlite3_exec(raw, "BEGIN IMMEDIATE; INSERT INTO t (k, v) VALUES ('other', 'x'); COMMIT;",
                          nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(raw);
  return ok;
}

// A commit small enough to be written in one call, and one written in many. The failed
// connection still reads, and leaves the writer lock to others.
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
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(to_parent[0]);
      close(to_child[1]);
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
      rlimit limit{};
      if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      limit.rlim_cur = largest + 8 * 1024;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      if (!conn.exec("BEGIN").ok()) _exit(4);
      auto stmt = conn.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
      if (!stmt.ok()) _exit(5);
      bool failed = false;
      for (int i = 0; i < commit_rows_count && !failed; ++i) {
        if (!stmt->bind_all("big:" + std::to_string(i), std::string(300, 'z')).ok()) _exit(6);
        failed = !stmt->run().ok();  // a spill that cannot be written fails here
        stmt->reset();
      }
      if (!failed && conn.exec("COMMIT").ok()) _exit(1);
      static_cast<void>(conn.exec("ROLLBACK"));
      // The connection reads on, while its files still may not grow.
      auto count = conn.prepare("SELECT COUNT(*) FROM t");
      if (!count.ok()) _exit(7);
      const auto row = count->step();
      const auto rows = count->column_int64(0);
      if (!row.ok() || !*row || !rows.ok() || *rows != 50) _exit(7);
      count->reset();
      char byte = 'x';
      if (write(to_parent[1], &byte, 1) != 1 || read(to_child[0], &byte, 1) != 1) _exit(8);
      _exit(0);
    }
    close(to_parent[1]);
    close(to_child[0]);
    char byte = 0;
    if (read(to_parent[0], &byte, 1) == 1) {
      // While the failed connection is still open, another one takes the writer lock.
      EXPECT_TRUE(another_connection_commits(db));
      EXPECT_EQ(write(to_child[1], &byte, 1), 1);
    }
    close(to_parent[0]);
    close(to_child[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the commit reported success; 7: the connection no longer reads";
    Connection conn = open_rw(db);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE k != 'other'"), 50);
    EXPECT_EQ(integrity(conn), "ok");
    commit_rows(conn, 50, 60);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE k != 'other'"), 60);
  }
}

// A store with the test table, in `dir`.
fs::path new_store(const TempDir& dir) {
  const fs::path db = dir.path() / "store.sqlite3";
  Connection conn = open_rw(db);
  exec_sql(conn, kSchema);
  return db;
}

// Runs `work` in a child process, which calls its argument once it has reached the part
// to be killed in; kills the child with SIGKILL `after` that, and returns its wait status.
// `work` never returns.
template <typename Work>
int kill_child_after(std::chrono::milliseconds after, Work work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(pipe_fds[0]);
    work([&] {
      if (write(pipe_fds[1], "x", 1) != 1) _exit(9);
    });
    _exit(10);
  }
  close(pipe_fds[1]);
  char byte = 0;
  const bool ready = read(pipe_fds[0], &byte, 1) == 1;
  close(pipe_fds[0]);
  if (ready) std::this_thread::sleep_for(after);
  kill(child, SIGKILL);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return status;
}

// Killed, not stopped early by a failed open, read or write (such as of a corrupt page).
bool killed(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

TEST(SqliteWrites, AWriterKilledMidTransactionLeavesEveryCommittedRow) {
  TempDir dir;
  const fs::path db = new_store(dir);
  // Given time to spill some of its transaction.
  const int status = kill_child_after(std::chrono::milliseconds(200), [&](const auto& ready) {
    Connection conn = open_rw(db);
    if (!conn.exec("PRAGMA wal_autocheckpoint = 64; PRAGMA cache_size = 20;").ok()) _exit(2);
    int rows = 0;
    for (int round = 0; round < 20; ++round) {
      commit_rows(conn, rows, rows + 100);
      rows += 100;
    }
    // Committed: 2000 rows. Then a large transaction, killed before its commit.
    ready();
    static_cast<void>(conn.exec("BEGIN"));
    insert_rows(conn, 1'000'000, 1'002'000);
    pause();
  });
  ASSERT_TRUE(killed(status)) << status;
  EXPECT_EQ(count_with_default_vfs(db), 2000);
  Connection conn = open_rw(db);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 2000);
  EXPECT_EQ(integrity(conn), "ok");
}

// The cursor store's shape: a writer with a small page cache and frequent automatic
// checkpoints, so that the log is checkpointed and started again many times a second,
// and a reader on another thread reading the whole table meanwhile; the process is killed
// at several moments. Releases before 3.51.3 left such a database corrupt after some kills.
TEST(SqliteWrites, AWriterAndAReaderKilledAtAnyMomentLeaveASoundDatabase) {
  for (const int run_ms : {150, 250, 350, 450, 550}) {
    SCOPED_TRACE(run_ms);
    TempDir dir;
    const fs::path db = new_store(dir);
    const int status = kill_child_after(std::chrono::milliseconds(run_ms), [&](const auto& ready) {
      auto writer = Connection::open_read_write(db);
      if (!writer.ok() || !writer->exec("PRAGMA cache_size = 10; PRAGMA wal_autocheckpoint = 200;").ok())
        _exit(2);
      std::thread([&db] {
        auto reader = Connection::open_read_write(db);
        if (!reader.ok() || !reader->exec("PRAGMA synchronous = NORMAL").ok()) _exit(3);
        while (true) {
          auto stmt = reader->cached("SELECT COUNT(*), SUM(LENGTH(v)) FROM t");
          if (!stmt.ok() || !stmt->step().ok()) _exit(4);
        }
      }).detach();
      ready();
      // Rows replaced at keys spread over a bounded table: every commit touches many pages.
      for (std::uint64_t i = 0;; ++i) {
        if (!writer->exec("BEGIN").ok()) _exit(5);
        auto stmt = writer->cached("INSERT OR REPLACE INTO t (k, v) VALUES (?1, ?2)");
        if (!stmt.ok()) _exit(5);
        for (std::uint64_t row = 0; row < 20; ++row) {
          const std::string key = std::to_string((i * 20 + row) * 2654435761U % 5000);
          if (!stmt->bind_all(key, std::string(300, static_cast<char>('a' + i % 26))).ok() ||
              !stmt->run().ok())
            _exit(6);
          stmt->reset();
        }
        if (!writer->exec("COMMIT").ok()) _exit(7);
      }
    });
    EXPECT_TRUE(killed(status)) << "exit code " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    Connection conn = open_rw(db);
    EXPECT_EQ(integrity(conn), "ok");
    EXPECT_GT(query_int(conn, "SELECT COUNT(*) FROM t"), 0);
  }
}

TEST(SqliteVersion, ReleasesOlderThan3_51_3AreRefused) {
  struct Case {
    int version;
    bool accepted;
  };
  for (const auto& [version, accepted] : {Case{3040001, false}, Case{3050007, false}, Case{3051002, false},
                                          Case{3051003, true}, Case{3054001, true}, Case{4000000, true}}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(sqlite::check_sqlite_version(version).ok(), accepted);
  }
  const auto refused = sqlite::check_sqlite_version(3040001);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, SQLITE_CANTOPEN);
  EXPECT_THAT(refused.error().message, HasSubstr("SQLite 3.40.1 is older than 3.51.3"));
}

// The library the program runs on is the one it was compiled against (not a system
// libsqlite3 behind the pinned header), new enough, and built with its memory statistics off.
TEST(SqliteVersion, TheLinkedSqliteIsTheBuiltOneAndOpensADatabase) {
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_GE(sqlite3_libversion_number(), sqlite::kOldestSqliteVersion);
  TempDir dir;
  auto conn = Connection::open_read_write(dir.path() / "store.sqlite3");
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto stmt = conn->prepare("SELECT sqlite_version()");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->step().ok());
  const auto text = stmt->column_text(0);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, SQLITE_VERSION);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

}  // namespace
}  // namespace collector_sync
