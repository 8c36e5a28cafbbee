/*
 * Pins the settings format: parse accepts either a JSON object or an array of up to two booleans
 * and maps them onto the syncing and backfilled flags. Unknown keys are ignored, and refused input
 * is reported with exact messages that carry a line and column. SettingsFile wraps a path. Its
 * load returns defaults for a missing file and classifies failures as Json or Io. Its save writes
 * a fixed pretty-printed layout and, when it fails, must leave the previous content in place with
 * no stray files. The filesystem tests build a temporary directory and afterwards list its entries
 * by name.
 */
#include "vantrel_desktop/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes.hpp"
#include "vantrel_test/files.hpp"

namespace vantrel_desktop::settings {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using vantrel_test::FileSizeLimit;
namespace cerr = collector_contracts::error;

TEST(SettingsParse, AcceptedContent) {
  struct Case {
    std::string_view text;
    Settings expected;
  };
  // The array form maps by position: the first element is syncing and the second is backfilled, so
  // [false, true] gives {false, true}. Missing keys default to false, and an escaped key name is
  // matched after unescaping.
  const Case cases[] = {
      {"{}", {false, false}},
      {R"({"syncing": true})", {true, false}},
      {"{\n  \"syncing\": true,\n  \"backfilled\": true\n}", {true, true}},
      {R"({"backfilled":true,"syncing":false})", {false, true}},
      {" \t\r\n{} \n\n", {false, false}},
      {R"({"theme": [1, {"a": null}], "syncing": true})", {true, false}},
      {R"({"huge": 1e999, "neg": -0.5E-3, "s": "\u00e9\ud83d\ude00\n"})", {false, false}},
      {R"({"sync\u0069ng": true})", {true, false}},
      {"[]", {false, false}},
      {"[true]", {true, false}},
      {"[false, true]", {false, true}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text);
    // The row text is streamed so that a failure names the case that broke; ASSERT ends the test
    // there, because error() is read only when parsing failed.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().display();
    EXPECT_EQ(parsed.value(), c.expected) << c.text;
  }
}

TEST(SettingsParse, RefusedContent) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"syncing": 1})", "invalid type: number, expected a boolean at line 1 column 13"},
      {R"({"syncing": "true"})", "invalid type: string, expected a boolean at line 1 column 13"},
      {R"({"syncing": null})", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"({"syncing": true, "syncing": true})", "duplicate field `syncing` at line 1 column 19"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\nx", "trailing characters at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"("settings")", "invalid type: string, expected struct Settings at line 1 column 1"},
      {"true", "invalid type: boolean, expected struct Settings at line 1 column 1"},
      {"[true, false, true]",
       "invalid length 3, expected at most 2 elements in the array at line 1 column 15"},
      {"[1]", "invalid type: number, expected a boolean at line 1 column 2"},
      {R"({"other": tru})", "expected value at line 1 column 11"},
      {R"({"other": 01})", "expected `,` or `}` at line 1 column 12"},
      {R"({"other": "\x"})", "invalid escape at line 1 column 14"},
      {R"({"other": "\ud800"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"other\": \"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {R"({"syncing": true,})", "trailing comma at line 1 column 18"},
      {R"({"syncing" true})", "expected `:` at line 1 column 12"},
      {R"({"syncing": true)", "EOF while parsing an object at line 1 column 16"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().display(), c.error) << c.text;
  }
}

TEST(SettingsParse, DeepNestingIsRefusedNotOverflowed) {
  // The 100000 nested brackets sit inside an ignored key, so the parser must bound its depth even
  // for values it discards, and must return an error instead of exhausting the stack.
  const std::string deep = R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto parsed = parse(deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().description.find("recursion limit exceeded"), std::string::npos);
}

TEST(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  const TempDir dir;
  const SettingsFile file(dir.path() / "settings.json");
  const auto loaded = file.load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), Settings{});
  // load must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

// What the directory holds, by name.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  // directory_iterator yields entries in unspecified order, so the names are sorted before
  // comparison.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SettingsFile, SaveWritesTheExactBytesAndLeavesNoTemporaryFile) {
  const TempDir dir;
  const SettingsFile file(dir.path() / "settings.json");
  ASSERT_TRUE(file.save({true, false}).ok());
  // The exact layout uses a two-space indent, writes both keys even when false, puts syncing
  // first, and has no trailing newline.
  EXPECT_EQ(read_file(file.path()), "{\n  \"syncing\": true,\n  \"backfilled\": false\n}");
  // Only settings.json remains, so save left no temporary file behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  const auto loaded = file.load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), (Settings{true, false}));
}

TEST(SettingsFile, AnExtraKeyIsDroppedAtTheNextSave) {
  const TempDir dir;
  const SettingsFile file(dir.path() / "settings.json");
  // Unknown keys load without error but are not kept, so the rewrite carries only the two flags,
  // with syncing defaulted to false.
  write_file(file.path(), R"({"theme": ["dark"], "backfilled": true})");
  const auto loaded = file.load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(file.save(loaded.value()).ok());
  EXPECT_EQ(read_file(file.path()), "{\n  \"syncing\": false,\n  \"backfilled\": true\n}");
}

TEST(SettingsFile, LoadFailuresNameTheirKind) {
  const TempDir dir;
  const SettingsFile broken(dir.path() / "settings.json");
  // An empty file is a Json failure, which differs from a missing file, since a missing file gives
  // defaults.
  write_file(broken.path(), "");
  const auto empty = broken.load();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), error::DesktopError::Kind::Json);

  // A directory at the settings path produces the Io kind, and its message is checked word for
  // word.
  std::filesystem::create_directories(dir.path() / "dir.json");
  const auto unreadable = SettingsFile(dir.path() / "dir.json").load();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind(), error::DesktopError::Kind::Io);
  EXPECT_EQ(unreadable.error().display(), "not a regular file");
}

TEST(SettingsFile, AFailedSaveKeepsThePreviousContent) {
  const TempDir dir;
  const SettingsFile file(dir.path() / "settings.json");
  ASSERT_TRUE(file.save({true, true}).ok());
  // The write stops half-way (the tests run as root, so permissions alone would not
  // stop it).
  std::optional<cerr::Status<error::DesktopError>> saved;
  {
    // The size limit holds only inside this block, so it ends before the file is read back; 10
    // bytes is shorter than the serialised settings, so the write stops part-way.
    const FileSizeLimit limit(10);
    saved.emplace(file.save({false, false}));
  }
  ASSERT_FALSE(saved->ok());
  EXPECT_EQ(saved->error().kind(), error::DesktopError::Kind::Io);
  EXPECT_EQ(saved->error().display(), "File too large (os error 27)");
  // The old content is intact, so save cannot be truncating settings.json in place before it
  // writes.
  EXPECT_EQ(read_file(file.path()), "{\n  \"syncing\": true,\n  \"backfilled\": true\n}");
  // The partial write was not left in the directory either.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// Whatever stands where a temporary file of a fixed name would go is left alone: the
// save neither blocks on a FIFO nor writes through a link.
TEST(SettingsFile, SaveIgnoresWhatStandsBesideIt) {
  // A lambda per row, so that a failed ASSERT ends its row only.
  const auto check = [&](const bool fifo) {
    // The trace labels any failure with the row being run.
    SCOPED_TRACE(fifo ? "fifo" : "link");
    const TempDir dir;
    const SettingsFile file(dir.path() / "settings.json");
    const auto beside = dir.path() / "settings.json.tmp";
    const auto elsewhere = dir.path() / "elsewhere";
    write_file(elsewhere, "keep");
    if (fifo) {
      // Opening a FIFO for writing waits until a reader appears, so a save that opened this name
      // would hang.
      testing::make_fifo(beside);
    } else {
      std::filesystem::create_symlink(elsewhere, beside);
    }
    std::optional<cerr::Status<error::DesktopError>> saved;
    // The save runs under a guard that reports whether it returned, so a hang fails the row
    // instead of stalling the run.
    ASSERT_TRUE(testing::returns_without_blocking(beside, [&] { saved.emplace(file.save({true, false})); }));
    ASSERT_TRUE(saved->ok()) << saved->error().display();
    // symlink_status does not follow links, so this proves settings.json is a regular file and not
    // a link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file.path())));
    EXPECT_EQ(read_file(file.path()), "{\n  \"syncing\": true,\n  \"backfilled\": false\n}");
    EXPECT_EQ(read_file(elsewhere), "keep");
    const auto status = std::filesystem::symlink_status(beside);
    EXPECT_EQ(status.type(), fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
    // The obstacle keeps its type and stays beside the file, and save leaves no other file.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"elsewhere", "settings.json", "settings.json.tmp"}));
  };
  // The fifo row runs first, then the link row, each in its own temporary directory.
  for (const bool fifo : {true, false}) check(fifo);
}

}  // namespace
}  // namespace vantrel_desktop::settings
