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

inline cursor::CursorStore open_store(const std::filesystem::path& db, const std::string& org_id) {
  auto conn = cursor::open_connection(db);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().text());
  auto store = cursor::CursorStore::init(std::move(conn).value(), org_id);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().debug());
  return std::move(store).value();
}

inline void exec_sql(sqlite::Connection& conn, const std::string& sql) {
  auto status = conn.exec(sql.c_str());
  ASSERT_TRUE(status.ok()) << sql << ": " << (status.ok() ? "" : status.error().text());
}

inline std::int64_t query_int(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok());
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  auto value = stmt->column_int64(0);
  EXPECT_TRUE(value.ok()) << sql;
  return value.ok() ? *value : -1;
}

// The unit cursor upserts that follow an accepted upload.
inline void put_file_cursor(cursor::CursorStore& store, std::string_view source, std::string_view path,
                            double mtime_ms, std::int64_t byte_offset, std::string_view head) {
  auto stmt = store.connection().prepare(
      "INSERT INTO file_cursors (org_id, source, file_path, mtime_ms, byte_offset, content_hash_head) VALUES "
      "(?1, "
      "?2, ?3, ?4, ?5, ?6) ON CONFLICT(org_id, source, file_path) DO UPDATE SET mtime_ms = "
      "excluded.mtime_ms, "
      "byte_offset = excluded.byte_offset, content_hash_head = excluded.content_hash_head");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_all(store.org_id(), source, path, mtime_ms, byte_offset, head).ok());
  ASSERT_TRUE(stmt->run().ok());
}

inline void put_composer_cursor(cursor::CursorStore& store, std::string_view source,
                                std::string_view composer_id, std::int64_t bubble_count,
                                std::int64_t max_created_at) {
  auto stmt = store.connection().prepare(
      "INSERT INTO composer_cursors (org_id, source, composer_id, bubble_count, max_created_at) VALUES (?1, "
      "?2, ?3, "
      "?4, ?5) ON CONFLICT(org_id, source, composer_id) DO UPDATE SET bubble_count = excluded.bubble_count, "
      "max_created_at = excluded.max_created_at");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_all(store.org_id(), source, composer_id, bubble_count, max_created_at).ok());
  ASSERT_TRUE(stmt->run().ok());
}

class StoreTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path db_path() const { return dir_.path() / "cursors-org-a.sqlite3"; }

  TempDir dir_;
  cursor::CursorStore store_ = open_store(db_path(), "org-a");
};

}  // namespace collector_sync::test_support
