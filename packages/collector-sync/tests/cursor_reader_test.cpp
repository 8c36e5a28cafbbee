// Cursor's store read through a private copy: real SQLite files with the editor's table.
#include "collector_sync/cursor_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "editor_store.hpp"
#include "store_fixture.hpp"

namespace collector_sync::cursor_reader {
namespace {

namespace fs = std::filesystem;
namespace json = collector_contracts::json;
using test_support::EditorStore;

json::Value parse(std::string_view text) { return *json::Parser().parse(text); }

std::vector<std::string> ids_of(const std::vector<json::Value>& bubbles) {
  std::vector<std::string> ids;
  for (const auto& b : bubbles) ids.emplace_back(json::text(json::get(b, "bubbleId")).value_or("-"));
  return ids;
}

std::vector<std::string> snapshot_dirs(const fs::path& scratch) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(scratch)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kSnapshotDirPrefix)) found.push_back(name);
  }
  return found;
}

class CursorReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(scratch_); }

  // The units of one call, which must succeed.
  std::vector<sync_cycle::SyncUnit> units(std::int64_t cutoff = 0) {
    auto result = assemble_cursor_units(editor_.path(), scratch_, store_, cutoff);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().debug());
    EXPECT_TRUE(snapshot_dirs(scratch_).empty());
    return result.ok() ? std::move(result).value() : std::vector<sync_cycle::SyncUnit>{};
  }
  std::vector<json::Value> bubbles_of(std::string_view id) {
    auto snapshot = CursorSnapshot::open(editor_.path(), scratch_);
    EXPECT_TRUE(snapshot.ok());
    auto bubbles = read_bubbles(*snapshot, ComposerRow{std::string(id), std::nullopt, std::nullopt});
    EXPECT_TRUE(bubbles.ok());
    return std::move(bubbles).value();
  }

  test_support::TempDir dir_;
  fs::path scratch_ = dir_.path() / "state" / "scratch";
  EditorStore editor_{dir_.path() / "Cursor/User/globalStorage/state.vscdb"};
  cursor::CursorStore store_ = test_support::open_store(dir_.path() / "cursors.sqlite3", "org-a");
};

TEST(CursorReaderText, UriAndGlobEscaping) {
  EXPECT_EQ(snapshot_uri("/x/a%b?c#d/state.vscdb"), "file:/x/a%25b%3fc%23d/state.vscdb?mode=ro");
  EXPECT_EQ(snapshot_uri("/x/%3f"), "file:/x/%253f?mode=ro");
  EXPECT_EQ(bubble_glob_pattern("a*b"), "bubbleId:a[*]b:*");
  EXPECT_EQ(bubble_glob_pattern("q?[x]"), "bubbleId:q[?][[]x]:*");
}

TEST(CursorReaderText, ErrorTexts) {
  const auto io =
      CursorReadError::io("copy /a to /b", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.text(), "cursor snapshot io error");
  EXPECT_EQ(io.to_error().chain_text(), "cursor snapshot io error: copy /a to /b: No such file or directory");
  const auto sql = CursorReadError::sqlite({14, "unable to open database file"});
  EXPECT_EQ(sql.text(), "cursor snapshot sqlite error");
  EXPECT_EQ(sql.debug(), R"(Sqlite(SqliteError { code: 14, message: "unable to open database file" }))");
  const auto store = CursorReadError::store(cursor::CursorStoreError::sqlite({1, "no such table"}));
  EXPECT_EQ(store.text(), "cursor cursor-store error");
  EXPECT_EQ(store.to_error().chain_text(),
            "cursor cursor-store error: cursor store sqlite error: sqlite error 1: no such table");
}

TEST_F(CursorReaderTest, ComposerRowsKeepWhatTheyCanRead) {
  editor_.composer("c1", R"({"modelConfig":{"modelName":"gpt-5"},"createdAt":1735689600000})");
  editor_.composer("c2", R"({"modelConfig":{"modelName":7},"createdAt":1.5e12} )");
  editor_.composer("c3", R"({"createdAt":"1735689600000"}x)");
  editor_.put("composerData:c4", R"({"createdAt":18446744073709551615})", true);
  editor_.put("composerDataX", "{}");
  editor_.put("otherKey:composerData:c5", "{}");
  auto snapshot = CursorSnapshot::open(editor_.path(), scratch_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  auto rows = list_composers(*snapshot);
  ASSERT_TRUE(rows.ok());
  std::sort(rows->begin(), rows->end(),
            [](const auto& a, const auto& b) { return a.composer_id < b.composer_id; });
  EXPECT_EQ(*rows, (std::vector<ComposerRow>{{"c1", "gpt-5", 1735689600000},
                                             {"c2", std::nullopt, std::nullopt},
                                             {"c3", std::nullopt, std::nullopt},
                                             {"c4", std::nullopt, std::nullopt}}));
}

// SQLite stores whatever bytes a TEXT key is given. The id becomes every fact's session id,
// and a body that is not UTF-8 would be refused at every cycle.
TEST_F(CursorReaderTest, ComposersWhoseKeyIsNotUtf8AreSkipped) {
  const std::string bad_ids[] = {
      "c\xFF",          // a byte that never occurs in UTF-8
      "\xC0\xAF",       // an overlong form
      "a\xED\xA0\x80",  // a surrogate
      "x\xE2\x82",      // a character cut short
      "\x80y",          // a lone continuation byte
  };
  for (const std::string& id : bad_ids) {
    editor_.composer(id, R"({"createdAt":1735689600000})");
    editor_.bubble(id, "b1", R"({"bubbleId":"b1","type":1,"text":"hi"})");
  }
  editor_.composer("ok-\u00FC", R"({"createdAt":1735689600000})");
  editor_.bubble("ok-\u00FC", "b1", R"({"bubbleId":"b1","type":1,"text":"hi"})");

  auto snapshot = CursorSnapshot::open(editor_.path(), scratch_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  auto rows = list_composers(*snapshot);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<ComposerRow>{{"ok-\u00FC", std::nullopt, 1735689600000}}));

  const auto got = units();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].context.vendor_session_id, "ok-\u00FC");
}

TEST_F(CursorReaderTest, BubblePatternsMatchOnlyTheirOwnComposer) {
  editor_.bubble("a*b", "1", R"({"bubbleId":"star"})");
  editor_.bubble("axxb", "1", R"({"bubbleId":"plain"})");
  editor_.bubble("a?b", "1", R"({"bubbleId":"question"})");
  editor_.bubble("acb", "1", R"({"bubbleId":"c"})");
  editor_.bubble("[ab]", "1", R"({"bubbleId":"bracket"})");
  editor_.bubble("a", "1", R"({"bubbleId":"a-own"})");
  editor_.bubble("a:x", "1", R"({"bubbleId":"ax-own"})");
  EXPECT_EQ(ids_of(bubbles_of("a*b")), std::vector<std::string>{"star"});
  EXPECT_EQ(ids_of(bubbles_of("a?b")), std::vector<std::string>{"question"});
  EXPECT_EQ(ids_of(bubbles_of("[ab]")), std::vector<std::string>{"bracket"});
  EXPECT_EQ(ids_of(bubbles_of("a")), std::vector<std::string>{"a-own"});
  EXPECT_EQ(ids_of(bubbles_of("a:x")), std::vector<std::string>{"ax-own"});
}

TEST_F(CursorReaderTest, BubblesSortByTimeThenIdAndCarryTheComposerKeys) {
  editor_.bubble("c", "k1", R"({"bubbleId":"n","createdAt":1735689600001})");
  editor_.bubble("c", "k2", R"({"bubbleId":"t","createdAt":"2025-01-01T00:00:00Z"})");
  editor_.bubble("c", "k3", R"({"bubbleId":"z"})");
  editor_.bubble("c", "k4", R"({"bubbleId":"b","createdAt":1735689600000})");
  editor_.bubble("c", "k5", R"({"bubbleId":"none","createdAt":1.5})");
  editor_.bubble("c", "k6", R"(["not an object"])");
  editor_.bubble("c", "k7", R"({"bubbleId":"broken")");
  editor_.put("bubbleId:c:k8", R"({"bubbleId":"blob","__composer_id":"forged","__model":"forged"})", true);
  const auto bubbles = bubbles_of("c");
  EXPECT_EQ(ids_of(bubbles), (std::vector<std::string>{"blob", "none", "z", "b", "t", "n"}));
  EXPECT_EQ(newest_bubble_created_at(bubbles), 1735689600001);
  EXPECT_EQ(newest_bubble_created_at({}), std::nullopt);
  EXPECT_TRUE(bubble_order_is_less(parse(R"({"bubbleId":"b"})"), parse(R"({"bubbleId":"a","createdAt":1})")));
  EXPECT_FALSE(bubble_order_is_less(parse(R"({"bubbleId":"a"})"), parse(R"({"bubbleId":"a"})")));

  // Without a model and a creation time: "__model" null, no "__started_at"; the
  // injected keys replace the bubble's own.
  const json::Value& blob = bubbles.front();
  EXPECT_EQ(json::text(json::get(blob, "__composer_id")), "c");
  ASSERT_NE(json::get(blob, "__model"), nullptr);
  EXPECT_TRUE(json::get(blob, "__model")->is_null());
  EXPECT_EQ(json::get(blob, "__started_at"), nullptr);
  EXPECT_EQ(std::count_if(blob.if_object()->begin(), blob.if_object()->end(),
                          [](const json::Member& m) { return m.first == "__composer_id"; }),
            1);

  auto snapshot = CursorSnapshot::open(editor_.path(), scratch_);
  const auto with_model = read_bubbles(*snapshot, ComposerRow{"c", "gpt-5", 42});
  ASSERT_TRUE(with_model.ok());
  EXPECT_EQ(json::text(json::get(with_model->front(), "__model")), "gpt-5");
  EXPECT_EQ(json::integer(json::get(with_model->front(), "__started_at")), 42);
}

TEST_F(CursorReaderTest, UnitsCarryTheComposerContextAndCursor) {
  editor_.composer("c1", R"({"modelConfig":{"modelName":"default"},"createdAt":1735689000000})");
  editor_.bubble(
      "c1", "b2",
      R"({"bubbleId":"b2","type":2,"createdAt":1735689600002,)"
      R"("toolFormerData":{"name":"read_file","params":"{\"targetFile\":\"/home/dev/proj/src/a.rs\"}"}})");
  editor_.bubble("c1", "b1", R"({"bubbleId":"b1","type":1,"createdAt":1735689600001,"text":"hi"})");
  editor_.bubble(
      "c1", "b3",
      R"({"bubbleId":"b3","type":2,)"
      R"("toolFormerData":{"name":"edit_file","params":"{\"targetFile\":\"/home/dev/proj/README.md\"}"}})");
  const auto got = units();
  ASSERT_EQ(got.size(), 1u);
  const auto& unit = got[0];
  EXPECT_EQ(unit.context.vendor_session_id, "c1");
  EXPECT_EQ(unit.context.vendor_started_at, 1735689000000);
  EXPECT_EQ(unit.context.repo_root, "/home/dev/proj");
  EXPECT_EQ(unit.context.repo_path_fallback, "proj");
  EXPECT_EQ(unit.context.normalized_git_remote, "");
  EXPECT_EQ(unit.context.git_branch, "");
  EXPECT_EQ(ids_of(unit.records), (std::vector<std::string>{"b3", "b1", "b2"}));
  EXPECT_EQ(std::get<cursor::ComposerCursor>(unit.cursor.value),
            (cursor::ComposerCursor{"c1", 3, 1735689600002}));
}

TEST_F(CursorReaderTest, LookbackAndChangeTests) {
  const std::int64_t cutoff = 1'735'689'600'000;
  struct Case {
    const char* id;
    const char* composer;                                         // the composer row's value
    std::vector<const char*> bubble_times;                        // "createdAt" of each bubble ("" for none)
    std::optional<std::pair<std::int64_t, std::int64_t>> stored;  // bubble count, newest time
    bool selected;
  };
  const std::vector<Case> cases = {
      {"old", R"({"createdAt":1})", {"5"}, std::nullopt, false},
      {"old-composer-new-bubble", R"({"createdAt":1})", {"1735689600000"}, std::nullopt, true},
      {"no-time-at-all", "{}", {""}, std::nullopt, true},
      {"unchanged", "{}", {"1735689600005", "1735689600009"}, std::pair{2, 1735689600009}, false},
      {"stored-newer", "{}", {"1735689600005"}, std::pair{1, 1735689700000}, false},
      {"a-new-bubble", "{}", {"1735689600005", "1735689600009"}, std::pair{1, 1735689600009}, true},
      {"a-newer-time", "{}", {"1735689600010"}, std::pair{1, 1735689600009}, true},
      {"empty-never-sent", "{}", {}, std::nullopt, true},
      {"empty-accepted", "{}", {}, std::pair{0, 0}, false},
  };
  for (const Case& c : cases) {
    editor_.composer(c.id, c.composer);
    for (std::size_t i = 0; i < c.bubble_times.size(); ++i) {
      const std::string time = *c.bubble_times[i] ? std::string(",\"createdAt\":") + c.bubble_times[i] : "";
      editor_.bubble(c.id, "b" + std::to_string(i),
                     R"({"bubbleId":"b)" + std::to_string(i) + "\"" + time + "}");
    }
    if (c.stored)
      test_support::put_composer_cursor(store_, collector_contracts::enums::AgentSource::Cursor, c.id,
                                        c.stored->first, c.stored->second);
  }
  std::vector<std::string> selected;
  for (const auto& unit : units(cutoff)) {
    selected.push_back(std::get<cursor::ComposerCursor>(unit.cursor.value).composer_id);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(std::count(selected.begin(), selected.end(), c.id), c.selected ? 1 : 0) << c.id;
  }
  // An empty composer's unit: no records, count 0, newest time 0.
  for (const auto& unit : units(cutoff)) {
    if (std::get<cursor::ComposerCursor>(unit.cursor.value).composer_id != "empty-never-sent") continue;
    EXPECT_TRUE(unit.records.empty());
    EXPECT_EQ(std::get<cursor::ComposerCursor>(unit.cursor.value),
              (cursor::ComposerCursor{"empty-never-sent", 0, 0}));
  }
}

TEST_F(CursorReaderTest, ReadsChatsStillOnlyInTheLiveWriteAheadLog) {
  EditorStore live(dir_.path() / "live" / "state.vscdb", true);
  live.run("PRAGMA wal_autocheckpoint=0");
  live.composer("c1", "{}");
  live.bubble("c1", "b1", R"({"bubbleId":"b1","type":1,"text":"only in the log"})");
  ASSERT_TRUE(fs::exists(live.path().string() + "-wal"));
  ASSERT_GT(fs::file_size(live.path().string() + "-wal"), 0u);

  auto result = assemble_cursor_units(live.path(), scratch_, store_, 0);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(ids_of((*result)[0].records), std::vector<std::string>{"b1"});
  EXPECT_TRUE(snapshot_dirs(scratch_).empty());
}

TEST_F(CursorReaderTest, SnapshotCopiesSideFilesAndRemovesItsDirectory) {
  editor_.composer("c1", "{}");
  fs::path copy_dir;
  {
    auto snapshot = CursorSnapshot::open(editor_.path(), scratch_);
    ASSERT_TRUE(snapshot.ok());
    copy_dir = snapshot->dir();
    EXPECT_EQ(copy_dir.parent_path(), fs::absolute(scratch_));
    EXPECT_EQ(fs::status(copy_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(copy_dir / "state.vscdb"));
    EXPECT_FALSE(fs::exists(copy_dir / "state.vscdb-wal"));
  }
  EXPECT_FALSE(fs::exists(copy_dir));

  std::ofstream(editor_.path().string() + "-wal") << "";
  std::ofstream(editor_.path().string() + "-shm") << "";
  auto snapshot = CursorSnapshot::open(editor_.path(), scratch_);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  EXPECT_TRUE(fs::exists(snapshot->dir() / "state.vscdb-wal"));
  EXPECT_TRUE(fs::exists(snapshot->dir() / "state.vscdb-shm"));
}

TEST_F(CursorReaderTest, FailuresRemoveTheCopyAndStaleCopiesGo) {
  // Left by a process that died: removed at the start of the next read.
  fs::create_directories(scratch_ / "vantrel-cursor-dead01" / "sub");
  std::ofstream(scratch_ / "vantrel-cursor-dead01" / "state.vscdb") << "chats";
  fs::create_directories(scratch_ / "keep-me");

  EXPECT_TRUE(units().empty());
  EXPECT_TRUE(fs::exists(scratch_ / "keep-me"));

  // The composer cursor cannot be read.
  editor_.run("DELETE FROM cursorDiskKV");
  editor_.composer("c1", "{}");
  test_support::exec_sql(store_.connection(), "DROP TABLE composer_cursors");
  auto result = assemble_cursor_units(editor_.path(), scratch_, store_, 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CursorReadError::Kind::Store);
  EXPECT_TRUE(snapshot_dirs(scratch_).empty());

  // A file that is no database: the copy is made, opening or reading it fails.
  std::ofstream(dir_.path() / "garbage.vscdb") << std::string(8192, 'x');
  result = assemble_cursor_units(dir_.path() / "garbage.vscdb", scratch_, store_, 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CursorReadError::Kind::Sqlite);
  EXPECT_TRUE(snapshot_dirs(scratch_).empty());

  // No database at all: the copy fails.
  result = assemble_cursor_units(dir_.path() / "missing.vscdb", scratch_, store_, 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CursorReadError::Kind::Io);
  EXPECT_TRUE(snapshot_dirs(scratch_).empty());
}

TEST_F(CursorReaderTest, AScratchPathWithUriCharactersStillOpens) {
  editor_.composer("c1", "{}");
  editor_.bubble("c1", "b1", R"({"bubbleId":"b1"})");
  const fs::path odd = dir_.path() / "st%41te?x=1#frag" / "scratch";
  fs::create_directories(odd);
  auto result = assemble_cursor_units(editor_.path(), odd, store_, 0);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].records.size(), 1u);
  EXPECT_TRUE(snapshot_dirs(odd).empty());
}

}  // namespace
}  // namespace collector_sync::cursor_reader
