// A Cursor editor store ("state.vscdb") written the way the editor writes it: one
// key-value table, composer rows and bubble rows. Shared by the tests and benchmarks.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "collector_sync/sqlite.hpp"

namespace collector_sync::test_support {

class EditorStore {
 public:
  // Creates the file (and its directory) with the editor's table; `wal` switches the
  // journal to write-ahead logging, as the editor runs it.
  explicit EditorStore(const std::filesystem::path& path, bool wal = false) : path_(path) {
    std::filesystem::create_directories(path.parent_path());
    auto conn = sqlite::Connection::open_read_write(path);
    if (!conn) throw std::runtime_error(conn.error().text());
    conn_ = std::move(conn).value();
    run(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    run("CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT PRIMARY KEY, value BLOB)");
  }

  // Stored as TEXT, or as a BLOB (the editor writes both).
  void put(std::string_view key, std::string_view value, bool as_blob = false) {
    auto stmt = conn_.prepare(
        as_blob ? "INSERT OR REPLACE INTO cursorDiskKV (key, value) VALUES (?1, CAST(?2 AS BLOB))"
                : "INSERT OR REPLACE INTO cursorDiskKV (key, value) VALUES (?1, ?2)");
    if (!stmt || !stmt->bind_all(key, value) || !stmt->run())
      throw std::runtime_error("put " + std::string(key));
  }
  void run(const std::string& sql) {
    if (!conn_.exec(sql.c_str())) throw std::runtime_error(sql);
  }
  void composer(std::string_view id, std::string_view value) {
    put("composerData:" + std::string(id), value);
  }
  void bubble(std::string_view composer_id, std::string_view bubble_id, std::string_view value) {
    put("bubbleId:" + std::string(composer_id) + ":" + std::string(bubble_id), value);
  }
  // Closes the connection; the editor's last writer checkpoints the log into the file.
  void close() { conn_.close(); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] sqlite::Connection& connection() { return conn_; }

 private:
  std::filesystem::path path_;
  sqlite::Connection conn_;
};

}  // namespace collector_sync::test_support
