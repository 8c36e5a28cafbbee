// A Cursor store in, its composer units read through the private copy, every Cursor emitter
// run over them, the facts written out. SQLite does not check that TEXT is UTF-8, so the
// composer key is taken as raw bytes. Must hold: the written facts are valid UTF-8 JSON.
//
// Input: the bytes before the first line break are the composer id; the next line is the
// composer's value and every further line one bubble's value.
#include <simdjson.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_contracts/utf8.hpp"
#include "collector_parser/assemble.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/cursor_reader.hpp"
#include "collector_sync/sqlite.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sqlite = collector_sync::sqlite;

// The editor's store and the cursor store, made once and emptied for every input.
struct Stores {
  fs::path dir;
  fs::path editor_path;
  fs::path scratch;
  sqlite::Connection editor;
  collector_sync::cursor::CursorStore cursors;
};

Stores& stores() {
  static Stores* made = [] {
    std::string templ = (fs::temp_directory_path() / "vantrel-cursor-fuzz-XXXXXX").string();
    vantrel_fuzz::require(::mkdtemp(templ.data()) != nullptr, "temporary directory");
    const fs::path dir = templ;
    fs::create_directories(dir / "scratch");
    auto editor = sqlite::Connection::open_read_write(dir / "state.vscdb");
    vantrel_fuzz::require(editor.ok(), "editor store");
    // Nothing here needs to survive a crash; without syncs an input costs milliseconds.
    vantrel_fuzz::require(editor->exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF").ok(),
                          "editor mode");
    vantrel_fuzz::require(editor->exec("CREATE TABLE cursorDiskKV (key TEXT PRIMARY KEY, value BLOB)").ok(),
                          "editor table");
    auto conn = collector_sync::cursor::open_connection(dir / "cursors.sqlite3");
    vantrel_fuzz::require(conn.ok(), "cursor store");
    auto cursors = collector_sync::cursor::CursorStore::init(std::move(conn).value(), "org-fuzz");
    vantrel_fuzz::require(cursors.ok(), "cursor store schema");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(stores().dir, ec);
    });
    return new Stores{dir, dir / "state.vscdb", dir / "scratch", std::move(editor).value(),
                      std::move(cursors).value()};
  }();
  return *made;
}

void put(sqlite::Connection& editor, const std::string& key, std::string_view value) {
  auto stmt = editor.prepare("INSERT OR REPLACE INTO cursorDiskKV (key, value) VALUES (?1, ?2)");
  vantrel_fuzz::require(stmt.ok() && stmt->bind_all(key, value).ok() && stmt->run().ok(), "editor row");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return 0;
  const std::string id(text.substr(0, end));
  text.remove_prefix(end + 1);

  Stores& s = stores();
  vantrel_fuzz::require(s.editor.exec("BEGIN; DELETE FROM cursorDiskKV").ok(), "editor emptied");
  for (std::size_t line = 0; !text.empty(); ++line) {
    const std::size_t stop = text.find('\n');
    const std::string_view value = text.substr(0, stop);
    text.remove_prefix(stop == std::string_view::npos ? text.size() : stop + 1);
    put(s.editor, line == 0 ? "composerData:" + id : "bubbleId:" + id + ":" + std::to_string(line), value);
  }

  vantrel_fuzz::require(s.editor.exec("COMMIT").ok(), "editor written");

  auto units = collector_sync::cursor_reader::assemble_cursor_units(s.editor_path, s.scratch, s.cursors, 0);
  if (!units.ok()) return 0;
  for (const auto& unit : *units) {
    const auto bundle = collector_parser::assemble::session_facts(
        collector_contracts::enums::AgentSource::Cursor, unit.records, unit.context);
    std::string out;
    collector_contracts::facts::write_json(out, bundle);
    vantrel_fuzz::require(collector_contracts::utf8::is_valid(out), "written facts are not valid UTF-8", out);
    simdjson::dom::parser parser;
    simdjson::dom::element element;
    vantrel_fuzz::require(parser.parse(out).get(element) == simdjson::SUCCESS, "written facts do not parse",
                          out);
  }
  return 0;
}
