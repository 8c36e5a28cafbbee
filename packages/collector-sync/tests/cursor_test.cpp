#include "collector_sync/cursor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace collector_sync::cursor {
namespace {

using collector_contracts::enums::AgentSource;
using test_support::exec_sql;
using test_support::open_store;
using test_support::put_composer_cursor;
using test_support::put_file_cursor;
using test_support::query_int;
using test_support::StoreTest;
using test_support::TempDir;

std::int64_t count(CursorStore& store, CountedTable table) {
  auto n = store.count_rows(table);
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : -1;
}

std::optional<std::string> meta(CursorStore& store, const std::string& key) {
  auto stmt = store.connection().prepare("SELECT value FROM cursor_meta WHERE org_id = ?1 AND key = ?2");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->bind_all(store.org_id(), key).ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok());
  if (!row.ok() || !*row) return std::nullopt;
  return stmt->column_text(0).value();
}

void set_meta(CursorStore& store, const std::string& key, const std::string& value) {
  auto stmt = store.connection().prepare(
      "INSERT OR REPLACE INTO cursor_meta (org_id, key, value) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_all(store.org_id(), key, value).ok());
  ASSERT_TRUE(stmt->run().ok());
}

TEST_F(StoreTest, SchemaMatchesTheStoredFileFormat) {
  struct Column {
    std::string name, type;
    std::int64_t pk;
  };
  const std::vector<std::pair<std::string, std::vector<Column>>> tables = {
      {"file_cursors",
       {{"org_id", "TEXT", 1},
        {"source", "TEXT", 2},
        {"file_path", "TEXT", 3},
        {"mtime_ms", "REAL", 0},
        {"byte_offset", "INTEGER", 0},
        {"content_hash_head", "TEXT", 0}}},
      {"composer_cursors",
       {{"org_id", "TEXT", 1},
        {"source", "TEXT", 2},
        {"composer_id", "TEXT", 3},
        {"bubble_count", "INTEGER", 0},
        {"max_created_at", "INTEGER", 0}}},
      {"fact_cursors",
       {{"org_id", "TEXT", 1},
        {"source", "TEXT", 2},
        {"category", "TEXT", 3},
        {"fact_identity", "TEXT", 4},
        {"content_hash", "TEXT", 0}}},
      {"cursor_meta", {{"org_id", "TEXT", 1}, {"key", "TEXT", 2}, {"value", "TEXT", 0}}},
  };
  auto& conn = store_.connection();
  for (const auto& [table, columns] : tables) {
    auto stmt = conn.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table + "')");
    ASSERT_TRUE(stmt.ok());
    std::size_t i = 0;
    while (*stmt->step()) {
      ASSERT_LT(i, columns.size()) << table;
      EXPECT_EQ(stmt->column_text(0).value(), columns[i].name) << table;
      EXPECT_EQ(stmt->column_text(1).value(), columns[i].type) << table;
      EXPECT_EQ(stmt->column_int64(2).value(), 1) << table << "." << columns[i].name;
      EXPECT_EQ(stmt->column_int64(3).value(), columns[i].pk) << table << "." << columns[i].name;
      ++i;
    }
    EXPECT_EQ(i, columns.size()) << table;
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name = '" + table +
                                  "' AND sql LIKE '%WITHOUT ROWID'"),
              1)
        << table;
  }
  auto mode = conn.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok() && *mode->step());
  EXPECT_EQ(mode->column_text(0).value(), "wal");
  EXPECT_EQ(query_int(conn, "PRAGMA synchronous"), 1);  // NORMAL
}

TEST_F(StoreTest, InitOnAnExistingDatabaseKeepsEveryRow) {
  put_file_cursor(store_, AgentSource::Claude, "/t/a.jsonl", 1.5, 10, "h");
  ASSERT_TRUE(
      store_.advance_facts(AgentSource::Claude, std::vector<FactCursor>{{kMessages, "id", "sha256:x"}}).ok());
  ASSERT_TRUE(store_.mark_complete_sync(7).ok());

  auto again = open_store(db_path(), "org-a");
  EXPECT_EQ(count(again, CountedTable::FileCursors), 1);
  EXPECT_EQ(count(again, CountedTable::FactCursors), 1);
  EXPECT_EQ(again.last_complete_sync_at_ms().value(), 7);
}

TEST_F(StoreTest, GetReadsFileAndComposerCursors) {
  EXPECT_EQ(store_.get(AgentSource::Claude, "/t/a.jsonl").value(), std::nullopt);
  EXPECT_EQ(store_.get_composer(AgentSource::Cursor, "c1").value(), std::nullopt);

  put_file_cursor(store_, AgentSource::Claude, "/t/a.jsonl", 1700000000123.5, 4096, "sha256:head");
  put_composer_cursor(store_, AgentSource::Cursor, "c1", 12, 1700000000999);

  EXPECT_EQ(store_.get(AgentSource::Claude, "/t/a.jsonl").value(),
            (FileCursor{"/t/a.jsonl", 1700000000123.5, 4096, "sha256:head"}));
  EXPECT_EQ(store_.get_composer(AgentSource::Cursor, "c1").value(),
            (ComposerCursor{"c1", 12, 1700000000999}));
  // The source is part of the key.
  EXPECT_EQ(store_.get(AgentSource::Codex, "/t/a.jsonl").value(), std::nullopt);
  EXPECT_EQ(store_.get_composer(AgentSource::Claude, "c1").value(), std::nullopt);
}

TEST(CursorStoreColumns, MtimeStoredAsIntegerReadsAsFloat) {
  // A file whose table declares mtime_ms without REAL affinity keeps integers as
  // integers; init leaves an existing table as it is.
  TempDir dir;
  const auto db = dir.path() / "legacy.sqlite3";
  {
    auto conn = open_connection(db).value();
    exec_sql(
        conn,
        "CREATE TABLE file_cursors (org_id TEXT NOT NULL, source TEXT NOT NULL, file_path TEXT NOT NULL, "
        "mtime_ms NOT NULL, byte_offset INTEGER NOT NULL, content_hash_head TEXT NOT NULL, "
        "PRIMARY KEY (org_id, source, file_path)) WITHOUT ROWID;"
        "INSERT INTO file_cursors VALUES ('org-a', 'codex', 'f', 1700000000000, 3, 'h');");
  }
  auto store = open_store(db, "org-a");
  const auto got = store.get(AgentSource::Codex, "f").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mtime_ms, 1700000000000.0);
  EXPECT_EQ(got->byte_offset, 3u);
}

TEST_F(StoreTest, StoredValuesOfTheWrongTypeOrRangeAreSqliteErrors) {
  const std::vector<std::string> bad_file_rows = {
      "INSERT INTO file_cursors VALUES ('org-a', 'claude', 'f', 1.0, -1, 'h')",     // negative offset
      "INSERT INTO file_cursors VALUES ('org-a', 'claude', 'f', 1.0, 2.5, 'h')",    // fractional offset
      "INSERT INTO file_cursors VALUES ('org-a', 'claude', 'f', 1.0, 'ten', 'h')",  // text offset
      "INSERT INTO file_cursors VALUES ('org-a', 'claude', 'f', 'soon', 1, 'h')",   // text time
      "INSERT INTO file_cursors VALUES ('org-a', 'claude', 'f', 1.0, 1, x'68')",    // blob head hash
  };
  for (const auto& sql : bad_file_rows) {
    exec_sql(store_.connection(), "DELETE FROM file_cursors");
    exec_sql(store_.connection(), sql);
    auto got = store_.get(AgentSource::Claude, "f");
    ASSERT_FALSE(got.ok()) << sql;
    EXPECT_EQ(got.error().kind(), CursorStoreError::Kind::Sqlite) << sql;
    EXPECT_EQ(got.error().text(), "cursor store sqlite error");
  }
  const std::vector<std::string> bad_composer_rows = {
      "INSERT INTO composer_cursors VALUES ('org-a', 'cursor', 'c', 1.5, 0)",
      "INSERT INTO composer_cursors VALUES ('org-a', 'cursor', 'c', 1, 'later')",
  };
  for (const auto& sql : bad_composer_rows) {
    exec_sql(store_.connection(), "DELETE FROM composer_cursors");
    exec_sql(store_.connection(), sql);
    auto got = store_.get_composer(AgentSource::Cursor, "c");
    ASSERT_FALSE(got.ok()) << sql;
    EXPECT_EQ(got.error().kind(), CursorStoreError::Kind::Sqlite) << sql;
  }
  // A blob where the meta text is meant.
  exec_sql(store_.connection(), "INSERT INTO cursor_meta VALUES ('org-a', 'replay_backfill_needed', x'31')");
  auto flag = store_.needs_replay_backfill();
  ASSERT_FALSE(flag.ok());
  EXPECT_EQ(flag.error().kind(), CursorStoreError::Kind::Sqlite);
  // The failed reads left their cached statements ready for the next use.
  exec_sql(store_.connection(), "DELETE FROM file_cursors; DELETE FROM cursor_meta");
  put_file_cursor(store_, AgentSource::Claude, "f", 2.0, 5, "h2");
  EXPECT_EQ(store_.get(AgentSource::Claude, "f").value(), (FileCursor{"f", 2.0, 5, "h2"}));
  EXPECT_FALSE(store_.needs_replay_backfill().value());
}

// The last batch id's counter only keeps the next cycle's ids apart: a text that is not
// an unsigned decimal counts as never recorded rather than failing every cycle.
TEST_F(StoreTest, LastBatchIdCounterIsReadBackAndAnUnreadableOneCountsAsNone) {
  EXPECT_EQ(store_.last_batch_id_counter().value(), std::nullopt);
  for (const std::uint64_t counter :
       {std::uint64_t{0}, std::uint64_t{1'797'000'000'123}, std::numeric_limits<std::uint64_t>::max()}) {
    ASSERT_TRUE(store_.record_batch_id_counter(counter).ok());
    EXPECT_EQ(store_.last_batch_id_counter().value(), counter);
  }
  EXPECT_EQ(meta(store_, "last_batch_id_counter"), "18446744073709551615");
  for (const std::string text : {"", "+5", "-5", " 5", "5 ", "18446744073709551616", "1e3", "0x10"}) {
    set_meta(store_, "last_batch_id_counter", text);
    EXPECT_EQ(store_.last_batch_id_counter().value(), std::nullopt) << text;
  }
}

TEST_F(StoreTest, LastCompleteSyncParsesOnlyASignedDecimal) {
  EXPECT_EQ(store_.last_complete_sync_at_ms().value(), std::nullopt);
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"42", 42},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, value] : good) {
    set_meta(store_, "last_complete_sync_at_ms", text);
    EXPECT_EQ(store_.last_complete_sync_at_ms().value(), value) << text;
  }
  for (const std::string text :
       {"", "+", "-", " 5", "5 ", "9223372036854775808", "+-5", "1e3", "5.0", "0x10"}) {
    set_meta(store_, "last_complete_sync_at_ms", text);
    auto got = store_.last_complete_sync_at_ms();
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error(), CursorStoreError::corrupt_meta("last_complete_sync_at_ms", text));
    EXPECT_EQ(got.error().text(),
              "cursor store meta `last_complete_sync_at_ms` holds unparseable value `" + text + "`");
    // The stored value is left as it was.
    EXPECT_EQ(meta(store_, "last_complete_sync_at_ms"), text);
  }
}

TEST_F(StoreTest, MarkCompleteSyncWritesDecimalText) {
  for (const std::int64_t now :
       {std::int64_t{1700000000000}, std::int64_t{-12}, std::numeric_limits<std::int64_t>::min()}) {
    ASSERT_TRUE(store_.mark_complete_sync(now).ok());
    EXPECT_EQ(meta(store_, "last_complete_sync_at_ms"), std::to_string(now));
    EXPECT_EQ(store_.last_complete_sync_at_ms().value(), now);
  }
}

TEST_F(StoreTest, ReplayFlagIsSetOnlyByTheExactTextOne) {
  EXPECT_FALSE(store_.needs_replay_backfill().value());
  for (const std::string text : {"01", "true", "1 ", "", "2"}) {
    set_meta(store_, "replay_backfill_needed", text);
    EXPECT_FALSE(store_.needs_replay_backfill().value()) << text;
  }
  set_meta(store_, "replay_backfill_needed", "1");
  EXPECT_TRUE(store_.needs_replay_backfill().value());
}

TEST_F(StoreTest, MarkReplayBackfillCompleteSetsDoneAndClearsTheFlag) {
  ASSERT_TRUE(store_.mark_replay_backfill_complete().ok());
  EXPECT_EQ(meta(store_, "legacy_cursor_repair_done"), "1");

  set_meta(store_, "replay_backfill_needed", "1");
  ASSERT_TRUE(store_.mark_replay_backfill_complete().ok());
  EXPECT_EQ(meta(store_, "replay_backfill_needed"), std::nullopt);
  EXPECT_FALSE(store_.needs_replay_backfill().value());
}

TEST_F(StoreTest, RepairOnAnEmptyStoreDoesNothing) {
  EXPECT_FALSE(store_.repair_legacy_cursors_without_fact_state().value());
  EXPECT_EQ(query_int(store_.connection(), "SELECT COUNT(*) FROM cursor_meta"), 0);
}

TEST_F(StoreTest, RepairClearsUnitCursorsOfALegacyStoreOnce) {
  put_file_cursor(store_, AgentSource::Claude, "/t/a.jsonl", 1.0, 1, "h");
  put_file_cursor(store_, AgentSource::Codex, "/t/b.jsonl", 1.0, 1, "h");
  put_composer_cursor(store_, AgentSource::Cursor, "c1", 3, 4);

  EXPECT_TRUE(store_.repair_legacy_cursors_without_fact_state().value());
  EXPECT_EQ(count(store_, CountedTable::FileCursors), 0);
  EXPECT_EQ(count(store_, CountedTable::ComposerCursors), 0);
  EXPECT_EQ(meta(store_, "replay_backfill_needed"), "1");
  EXPECT_TRUE(store_.needs_replay_backfill().value());

  // Pending replay: the repair does not run again, even with new unit cursors.
  put_file_cursor(store_, AgentSource::Claude, "/t/a.jsonl", 2.0, 2, "h");
  EXPECT_FALSE(store_.repair_legacy_cursors_without_fact_state().value());
  EXPECT_EQ(count(store_, CountedTable::FileCursors), 1);

  // Done: never again, even once fact cursors are gone.
  ASSERT_TRUE(store_.mark_replay_backfill_complete().ok());
  exec_sql(store_.connection(), "DELETE FROM fact_cursors");
  EXPECT_FALSE(store_.repair_legacy_cursors_without_fact_state().value());
  EXPECT_EQ(count(store_, CountedTable::FileCursors), 1);
  EXPECT_FALSE(store_.needs_replay_backfill().value());
}

TEST_F(StoreTest, RepairLeavesAStoreWithFactCursorsAlone) {
  put_composer_cursor(store_, AgentSource::Cursor, "c1", 3, 4);
  ASSERT_TRUE(store_.advance_facts(AgentSource::Cursor, std::vector<FactCursor>{{kMessages, "i", "h"}}).ok());
  EXPECT_FALSE(store_.repair_legacy_cursors_without_fact_state().value());
  EXPECT_EQ(count(store_, CountedTable::ComposerCursors), 1);
  EXPECT_EQ(meta(store_, "replay_backfill_needed"), std::nullopt);
}

TEST_F(StoreTest, RepairFailureBeforeTheFlagKeepsTheUnitCursors) {
  // Deleting the unit cursors and requesting the replay commit together: when the
  // flag cannot be written, the cursors are not lost without it.
  put_file_cursor(store_, AgentSource::Claude, "/t/a.jsonl", 1.0, 1, "h");
  put_composer_cursor(store_, AgentSource::Cursor, "c1", 3, 4);
  exec_sql(
      store_.connection(),
      "CREATE TRIGGER refuse_meta BEFORE INSERT ON cursor_meta BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto repaired = store_.repair_legacy_cursors_without_fact_state();
  ASSERT_FALSE(repaired.ok());
  EXPECT_EQ(repaired.error().kind(), CursorStoreError::Kind::Sqlite);
  EXPECT_THAT(repaired.error().sqlite_error().message, ::testing::HasSubstr("refused"));
  EXPECT_EQ(count(store_, CountedTable::FileCursors), 1);
  EXPECT_EQ(count(store_, CountedTable::ComposerCursors), 1);

  // The connection is usable again and a later repair completes.
  exec_sql(store_.connection(), "DROP TRIGGER refuse_meta");
  EXPECT_TRUE(store_.repair_legacy_cursors_without_fact_state().value());
  EXPECT_EQ(count(store_, CountedTable::FileCursors), 0);
  EXPECT_TRUE(store_.needs_replay_backfill().value());
}

TEST_F(StoreTest, OrganisationsInOneFileNeverMix) {
  auto other = open_store(db_path(), "org-b");
  put_file_cursor(other, AgentSource::Claude, "/t/a.jsonl", 9.0, 9, "other");
  put_composer_cursor(other, AgentSource::Cursor, "c1", 9, 9);
  ASSERT_TRUE(other.advance_facts(AgentSource::Claude, std::vector<FactCursor>{{kMessages, "i", "h"}}).ok());
  ASSERT_TRUE(other.mark_complete_sync(99).ok());

  EXPECT_EQ(store_.get(AgentSource::Claude, "/t/a.jsonl").value(), std::nullopt);
  EXPECT_EQ(store_.get_composer(AgentSource::Cursor, "c1").value(), std::nullopt);
  EXPECT_FALSE(store_.stored_fact_hash(AgentSource::Claude, kMessages, "i", "h").value());
  EXPECT_EQ(store_.last_complete_sync_at_ms().value(), std::nullopt);
  EXPECT_EQ(count(store_, CountedTable::FactCursors), 0);

  // org-b's fact cursor does not spare org-a's legacy unit cursors, and org-a's
  // repair touches none of org-b's rows.
  put_file_cursor(store_, AgentSource::Claude, "/t/a.jsonl", 1.0, 1, "mine");
  EXPECT_TRUE(store_.repair_legacy_cursors_without_fact_state().value());
  EXPECT_EQ(other.get(AgentSource::Claude, "/t/a.jsonl").value(),
            (FileCursor{"/t/a.jsonl", 9.0, 9, "other"}));
  EXPECT_EQ(count(other, CountedTable::ComposerCursors), 1);
  EXPECT_FALSE(other.needs_replay_backfill().value());
}

TEST_F(StoreTest, AdvanceFactsUpsertsInListOrder) {
  const std::vector<FactCursor> cursors = {
      {kMessages, "6:claude|2:s1|2:m1", "sha256:first"},
      {kToolEvents, "6:claude|2:s1|2:m1", "sha256:tool"},
      {kMessages, "6:claude|2:s1|2:m1", "sha256:second"},
  };
  ASSERT_TRUE(store_.advance_facts(AgentSource::Claude, cursors).ok());
  EXPECT_EQ(count(store_, CountedTable::FactCursors), 2);
  EXPECT_TRUE(
      store_.stored_fact_hash(AgentSource::Claude, kMessages, "6:claude|2:s1|2:m1", "sha256:second").value());
  EXPECT_FALSE(
      store_.stored_fact_hash(AgentSource::Claude, kMessages, "6:claude|2:s1|2:m1", "sha256:first").value());
  EXPECT_TRUE(
      store_.stored_fact_hash(AgentSource::Claude, kToolEvents, "6:claude|2:s1|2:m1", "sha256:tool").value());
  EXPECT_TRUE(store_.advance_facts(AgentSource::Claude, std::vector<FactCursor>{}).ok());
}

TEST_F(StoreTest, AdvanceFactsWritesAllOrNothing) {
  exec_sql(store_.connection(),
           "CREATE TRIGGER refuse_bad BEFORE INSERT ON fact_cursors WHEN NEW.fact_identity = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<FactCursor> cursors = {
      {kMessages, "a", "h"}, {kMessages, "bad", "h"}, {kMessages, "c", "h"}};
  auto status = store_.advance_facts(AgentSource::Codex, cursors);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), CursorStoreError::Kind::Sqlite);
  // The rows before the failure are rolled back with it: those facts are sent again.
  EXPECT_FALSE(store_.stored_fact_hash(AgentSource::Codex, kMessages, "a", "h").value());
  EXPECT_FALSE(store_.stored_fact_hash(AgentSource::Codex, kMessages, "c", "h").value());
  // The cached upsert is ready again after the failure.
  ASSERT_TRUE(store_.advance_facts(AgentSource::Codex, std::vector<FactCursor>{{kMessages, "c", "h"}}).ok());
  EXPECT_TRUE(store_.stored_fact_hash(AgentSource::Codex, kMessages, "c", "h").value());
}

TEST_F(StoreTest, ASecondConnectionSeesEveryCommittedCursor) {
  put_file_cursor(store_, AgentSource::Claude, "/t/a.jsonl", 3.0, 30, "h");
  put_composer_cursor(store_, AgentSource::Cursor, "c1", 2, 5);
  ASSERT_TRUE(
      store_.advance_facts(AgentSource::Codex, std::vector<FactCursor>{{kFileEvents, "f", "h"}}).ok());
  ASSERT_TRUE(store_.mark_complete_sync(1234).ok());
  ASSERT_TRUE(store_.mark_replay_backfill_complete().ok());

  // While the first store is still open.
  auto reader = open_store(db_path(), "org-a");
  EXPECT_EQ(reader.get(AgentSource::Claude, "/t/a.jsonl").value(), (FileCursor{"/t/a.jsonl", 3.0, 30, "h"}));
  EXPECT_EQ(reader.get_composer(AgentSource::Cursor, "c1").value(), (ComposerCursor{"c1", 2, 5}));
  EXPECT_TRUE(reader.stored_fact_hash(AgentSource::Codex, kFileEvents, "f", "h").value());
  EXPECT_EQ(reader.last_complete_sync_at_ms().value(), 1234);
  EXPECT_EQ(meta(reader, "legacy_cursor_repair_done"), "1");
}

TEST_F(StoreTest, AnotherProcessSeesCommittedCursors) {
  ASSERT_TRUE(store_.advance_facts(AgentSource::Claude, std::vector<FactCursor>{{kMessages, "m", "h"}}).ok());
  ASSERT_TRUE(store_.mark_complete_sync(55).ok());
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child opens the file with a connection of its own.
    auto conn = open_connection(db_path());
    if (!conn.ok()) ::_exit(2);
    auto store = CursorStore::init(std::move(conn).value(), "org-a");
    if (!store.ok()) ::_exit(3);
    auto stored = store->stored_fact_hash(AgentSource::Claude, kMessages, "m", "h");
    auto last = store->last_complete_sync_at_ms();
    const bool seen = stored.ok() && *stored && last.ok() && *last == std::optional<std::int64_t>(55);
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CursorStoreOpen, APathBeginningWithFileIsAFileNameNotAUri) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // Read as a URI this would open "cursors.sqlite3" read-only (or fail).
    auto store = open_store("file:cursors.sqlite3?mode=ro", "org-a");
    ASSERT_TRUE(store.mark_complete_sync(1).ok());
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:cursors.sqlite3?mode=ro"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cursors.sqlite3"));
}

TEST(CursorStoreOpen, UnopenablePathsAreSqliteErrors) {
  TempDir dir;
  auto missing_dir = open_connection(dir.path() / "no-such-dir" / "c.sqlite3");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().code & 0xff, 14);  // SQLITE_CANTOPEN

  auto with_nul = open_connection(std::filesystem::path(std::string("c\0d.sqlite3", 11)));
  ASSERT_FALSE(with_nul.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c"));
}

TEST(CursorStoreOpen, InitOnAFileThatIsNoDatabaseFails) {
  TempDir dir;
  const auto path = dir.path() / "junk.sqlite3";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database, only some text that is long enough to have a header", f);
    std::fclose(f);
  }
  auto conn = open_connection(path);
  ASSERT_TRUE(conn.ok());
  auto store = CursorStore::init(std::move(conn).value(), "org-a");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), CursorStoreError::Kind::Sqlite);
  EXPECT_EQ(store.error().sqlite_error().code, 26);  // SQLITE_NOTADB
}

TEST(CursorStoreErrorTest, TextsAndDebugForms) {
  const auto sqlite = CursorStoreError::sqlite({1, "no such table: x"});
  EXPECT_EQ(sqlite.text(), "cursor store sqlite error");
  EXPECT_EQ(sqlite.source_text(), "sqlite error 1: no such table: x");
  EXPECT_EQ(sqlite.debug(), "Sqlite(SqliteError { code: 1, message: \"no such table: x\" })");
  EXPECT_EQ(sqlite.to_error().chain_text(), "cursor store sqlite error: sqlite error 1: no such table: x");

  const auto serialize = CursorStoreError::serialize("bad float");
  EXPECT_EQ(serialize.text(), "cursor store serialization error");
  EXPECT_EQ(serialize.debug(), "Serialize(\"bad float\")");

  const auto corrupt = CursorStoreError::corrupt_meta(kLastCompleteSyncAtMs, "x\"y");
  EXPECT_EQ(corrupt.text(), "cursor store meta `last_complete_sync_at_ms` holds unparseable value `x\"y`");
  EXPECT_EQ(corrupt.source_text(), std::nullopt);
  EXPECT_EQ(corrupt.debug(), "CorruptMeta { key: \"last_complete_sync_at_ms\", value: \"x\\\"y\" }");
  EXPECT_EQ(corrupt.to_error().chain_text(), corrupt.text());
}

}  // namespace
}  // namespace collector_sync::cursor
