#include "vantrel_desktop/settings.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace vantrel_desktop::settings {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SettingsParse, AcceptedContent) {
  struct Case {
    std::string_view text;
    Settings expected;
  };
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
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(SettingsFile, SaveWritesTheExactBytesAndLeavesNoTemporaryFile) {
  const TempDir dir;
  const SettingsFile file(dir.path() / "settings.json");
  EXPECT_EQ(file.temporary_path(), dir.path() / "settings.json.tmp");
  ASSERT_TRUE(file.save({true, false}).ok());
  EXPECT_EQ(read_file(file.path()), "{\n  \"syncing\": true,\n  \"backfilled\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(file.temporary_path()));
  const auto loaded = file.load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), (Settings{true, false}));
}

TEST(SettingsFile, AnExtraKeyIsDroppedAtTheNextSave) {
  const TempDir dir;
  const SettingsFile file(dir.path() / "settings.json");
  write_file(file.path(), R"({"theme": ["dark"], "backfilled": true})");
  const auto loaded = file.load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(file.save(loaded.value()).ok());
  EXPECT_EQ(read_file(file.path()), "{\n  \"syncing\": false,\n  \"backfilled\": true\n}");
}

TEST(SettingsFile, LoadFailuresNameTheirKind) {
  const TempDir dir;
  const SettingsFile broken(dir.path() / "settings.json");
  write_file(broken.path(), "");
  const auto empty = broken.load();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), error::DesktopError::Kind::Json);

  std::filesystem::create_directories(dir.path() / "dir.json");
  const auto unreadable = SettingsFile(dir.path() / "dir.json").load();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind(), error::DesktopError::Kind::Io);
  EXPECT_EQ(unreadable.error().display(), "Is a directory (os error 21)");
}

TEST(SettingsFile, AFailedSaveKeepsThePreviousContent) {
  const TempDir dir;
  const SettingsFile file(dir.path() / "settings.json");
  ASSERT_TRUE(file.save({true, true}).ok());
  // The temporary file cannot be written when a directory stands in its place (the
  // tests run as root, so permissions alone would not stop them).
  std::filesystem::create_directories(file.temporary_path());
  const auto saved = file.save({false, false});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), error::DesktopError::Kind::Io);
  EXPECT_EQ(read_file(file.path()), "{\n  \"syncing\": true,\n  \"backfilled\": true\n}");
}

}  // namespace
}  // namespace vantrel_desktop::settings
