// A cursor store in a real SQLite file of a temporary directory, with a few raw
// SQL helpers that write rows the way an older or a foreign writer would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "collector_sync/cursor.hpp"
#include "test_support.hpp"

namespace collector_sync::test_support {

// Opens the file's connection and hands it to CursorStore::init for the org. A failure is recorded
// with EXPECT, so the calling test goes on, and the store returned is taken from the result's
// value.
inline cursor::CursorStore open_store(const std::filesystem::path& db, const std::string& org_id) {
  auto conn = cursor::open_connection(db);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().text());
  auto store = cursor::CursorStore::init(std::move(conn).value(), org_id);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().debug());
  return std::move(store).value();
}

inline void exec_sql(sqlite::Connection& conn, const std::string& sql) {
  auto status = conn.exec(sql.c_str());
  // An ASSERT in a void helper only returns from this helper, so the calling test keeps running
  // after a failed statement.
  ASSERT_TRUE(status.ok()) << sql << ": " << (status.ok() ? "" : status.error().text());
}

inline std::int64_t query_int(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  auto value = stmt->column_int64(0);
  EXPECT_TRUE(value.ok()) << sql;
  // Only the first column of the first row is read. -1 stands for a value that could not be read,
  // so a count comparison fails instead of passing by chance.
  return value.ok() ? *value : -1;
}

// The unit cursor upserts that follow an accepted upload.
inline void put_file_cursor(cursor::CursorStore& store, collector_contracts::enums::AgentSource source,
                            std::string_view path, double mtime_ms, std::uint64_t byte_offset,
                            std::string_view head) {
  // As in exec_sql, a failed upsert leaves only this helper; the test goes on.
  ASSERT_TRUE(
      store.put_file(source, cursor::FileCursor{std::string(path), mtime_ms, byte_offset, std::string(head)})
          .ok());
}

inline void put_composer_cursor(cursor::CursorStore& store, collector_contracts::enums::AgentSource source,
                                std::string_view composer_id, std::int64_t bubble_count,
                                std::int64_t max_created_at) {
  ASSERT_TRUE(store
                  .put_composer(
                      source, cursor::ComposerCursor{std::string(composer_id), bubble_count, max_created_at})
                  .ok());
}

class StoreTest : public ::testing::Test {
 protected:
  // The name is fixed within dir_, so a later open_store on db_path(), such as UploadTest's
  // writer_, reaches the same file as store_.
  [[nodiscard]] std::filesystem::path db_path() const { return dir_.path() / "cursors-org-a.sqlite3"; }

  TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above store_: this initializer
  // calls db_path(), which reads dir_.
  cursor::CursorStore store_ = open_store(db_path(), "org-a");
};

}  // namespace collector_sync::test_support
