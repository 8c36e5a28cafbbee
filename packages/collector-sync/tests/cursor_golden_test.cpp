// A small Cursor store written here (user and assistant bubbles, thinking, token counts,
// tool calls with textual params, a failed edit, review links) in; each unit's four fact
// lists out, byte for byte against the expected file (VANTREL_UPDATE_GOLDEN=1 rewrites it).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "collector_parser/assemble.hpp"
#include "collector_sync/cursor_reader.hpp"
#include "editor_store.hpp"
#include "store_fixture.hpp"
#include "vantrel_test/golden.hpp"

namespace collector_sync::cursor_reader {
namespace {

namespace fs = std::filesystem;
using collector_contracts::enums::AgentSource;

void write_store(test_support::EditorStore& editor) {
  editor.composer(
      "c-alpha", R"({"composerId":"c-alpha","modelConfig":{"modelName":"gpt-5"},"createdAt":1735689000000})");
  editor.bubble("c-alpha", "a1",
                R"({"bubbleId":"a1","type":1,"createdAt":1735689600000,)"
                R"("text":"Fix the parser, see https://github.com/Acme/Widgets/pull/42"})");
  editor.bubble(
      "c-alpha", "a2",
      R"({"bubbleId":"a2","type":2,"createdAt":1735689601000,"text":"",)"
      R"("thinking":{"text":"Read lib.rs first."},"tokenCount":{"inputTokens":1200,"outputTokens":0}})");
  editor.bubble("c-alpha", "a3",
                R"({"bubbleId":"a3","type":2,"createdAt":1735689602000,)"
                R"("toolFormerData":{"name":"read_file","status":"completed","toolCallId":"call-1",)"
                R"("params":"{\"targetFile\":\"/home/dev/widgets/src/lib.rs\"}","result":"fn main() {}"}})");
  editor.bubble("c-alpha", "a3b",
                R"({"bubbleId":"a3b","type":2,"createdAt":1735689602500,)"
                R"("toolFormerData":{"name":"read_file","status":"completed","toolCallId":"call-1b",)"
                R"("params":"{\"targetFile\":\"/home/dev/widgets/Cargo.toml\"}"}})");
  editor.bubble("c-alpha", "a4",
                R"({"bubbleId":"a4","type":2,"createdAt":1735689603000,)"
                R"("toolFormerData":{"name":"run_terminal_cmd","status":"completed","toolCallId":"call-2",)"
                R"("params":"{\"command\":\"rg -n TODO src\"}","result":"src/lib.rs:3: TODO"}})");
  editor.bubble("c-alpha", "a5",
                R"({"bubbleId":"a5","type":2,"createdAt":1735689604000,)"
                R"("toolFormerData":{"name":"edit_file","status":"error","toolCallId":"call-3",)"
                R"("params":"{\"targetFile\":\"/home/dev/widgets/src/lib.rs\"}",)"
                R"("result":"Error: old_string not found in /home/dev/widgets/src/lib.rs"}})");
  editor.bubble("c-alpha", "a6",
                R"({"bubbleId":"a6","type":2,"createdAt":1735689605000,)"
                R"("text":"Done. Opened https://github.com/acme/widgets/pull/42 for review.",)"
                R"("tokenCount":{"inputTokens":3400,"outputTokens":210}})");
  editor.bubble("c-alpha", "a7",
                R"({"bubbleId":"a7","type":2,"createdAt":1735689606000,)"
                R"("toolFormerData":{"name":"run_terminal_cmd","status":"completed",)"
                R"("params":"{\"command\":\"glab mr create\"}",)"
                R"("result":"https://gitlab.com/acme/platform/widgets/-/merge_requests/7"}})");

  editor.composer("c-beta", R"({"modelConfig":{"modelName":"default"}})");
  editor.bubble("c-beta", "b1",
                R"({"bubbleId":"b1","type":1,"createdAt":"2025-01-02T09:00:00Z","text":"tidy up"})");
  editor.bubble("c-beta", "b2",
                R"({"bubbleId":"b2","type":2,"createdAt":"2025-01-02T09:00:05.250Z",)"
                R"("toolFormerData":{"name":"delete_file","status":"completed",)"
                R"("params":"{\"targetFile\":\"/srv/app/old/notes.md\"}"}})");
  editor.bubble("c-beta", "b3",
                R"({"bubbleId":"b3","type":2,"createdAt":"2025-01-02T09:00:06Z",)"
                R"("toolFormerData":{"name":"search_replace","status":"completed",)"
                R"("params":"{\"effectiveUri\":\"/srv/app/main.py\"}"}})");
  editor.bubble("c-beta", "b4",
                R"({"bubbleId":"b4","type":2,"createdAt":"2025-01-02T09:00:07Z","text":"Removed it."})");

  editor.composer("c-empty", "{}");
}

TEST(CursorGolden, StoreToFacts) {
  test_support::TempDir dir;
  test_support::EditorStore editor(dir.path() / "state.vscdb", true);
  write_store(editor);
  fs::create_directories(dir.path() / "scratch");
  auto store = test_support::open_store(dir.path() / "cursors.sqlite3", "org-a");

  auto units = assemble_cursor_units(editor.path(), dir.path() / "scratch", store, 0);
  ASSERT_TRUE(units.ok()) << units.error().debug();
  std::sort(units->begin(), units->end(), [](const auto& a, const auto& b) {
    return std::get<cursor::ComposerCursor>(a.cursor.value).composer_id <
           std::get<cursor::ComposerCursor>(b.cursor.value).composer_id;
  });
  std::string out;
  for (const auto& unit : *units) {
    const auto& cursor = std::get<cursor::ComposerCursor>(unit.cursor.value);
    out += "## composer " + cursor.composer_id + " bubbles " + std::to_string(cursor.bubble_count) +
           " newest " + std::to_string(cursor.max_created_at) + " repo " + unit.context.repo_root + "\n";
    out += vantrel_test::render(
        collector_parser::assemble::session_facts(AgentSource::Cursor, unit.records, unit.context));
  }
  vantrel_test::expect_golden("cursor_store_composers.expected", out);
}

}  // namespace
}  // namespace collector_sync::cursor_reader
