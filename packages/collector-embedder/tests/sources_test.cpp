#include "collector_embedder/sources.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "vantrel_test/temp_dir.hpp"

namespace collector_embedder::sources {
namespace {

using collector_contracts::enums::AgentSource;
namespace fs = std::filesystem;

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cursor's store is looked for in the XDG config directory; keep it inside this home.
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}\n";
  }
  const vantrel_test::TempDir dir_{"vantrel-home"};
  const fs::path home_ = dir_.path();
};

TEST(SourceRoot, PerSource) {
  EXPECT_EQ(source_root("/h", AgentSource::Claude), fs::path("/h/.claude/projects"));
  EXPECT_EQ(source_root("/h", AgentSource::Codex), fs::path("/h/.codex/sessions"));
  EXPECT_EQ(source_root("/h", AgentSource::Cursor), std::nullopt);
}

TEST(CursorDbPath, InTheOsConfigDirectory) {
  EXPECT_EQ(cursor_db_path("/h", os_dirs::Platform::MacOS, nullptr),
            fs::path("/h/Library/Application Support/Cursor/User/globalStorage/state.vscdb"));
  EXPECT_EQ(cursor_db_path("/h", os_dirs::Platform::Linux, nullptr),
            fs::path("/h/.config/Cursor/User/globalStorage/state.vscdb"));
  EXPECT_EQ(cursor_db_path("/h", os_dirs::Platform::Linux, "/xdg"),
            fs::path("/xdg/Cursor/User/globalStorage/state.vscdb"));
}

TEST_F(Home, EmptyHomeCountsNothing) {
  EXPECT_EQ(detect(home_), (std::vector<DetectedSource>{
                               {AgentSource::Claude, 0}, {AgentSource::Codex, 0}, {AgentSource::Cursor, 0}}));
}

TEST_F(Home, CountsTranscriptsAndTheCursorStore) {
  touch(home_ / ".claude/projects/p1/a.jsonl");
  touch(home_ / ".claude/projects/p1/subagents/b.jsonl");
  touch(home_ / ".claude/projects/p1/notes.txt");
  // The Codex root is a link to a directory elsewhere: it is followed.
  touch(home_ / "elsewhere/2025/01/rollout.jsonl");
  fs::create_directories(home_ / ".codex");
  fs::create_directory_symlink(home_ / "elsewhere", home_ / ".codex/sessions");
  touch(home_ / "config/Cursor/User/globalStorage/state.vscdb");
  EXPECT_EQ(detect(home_), (std::vector<DetectedSource>{
                               {AgentSource::Claude, 2}, {AgentSource::Codex, 1}, {AgentSource::Cursor, 1}}));
}

TEST_F(Home, ACursorStoreDirectoryCountsAndADanglingLinkDoesNot) {
  const auto store = home_ / "config/Cursor/User/globalStorage/state.vscdb";
  fs::create_directories(store);
  EXPECT_EQ(detect(home_)[2], (DetectedSource{AgentSource::Cursor, 1}));
  fs::remove(store);
  fs::create_symlink(home_ / "missing", store);
  EXPECT_EQ(detect(home_)[2], (DetectedSource{AgentSource::Cursor, 0}));
}

}  // namespace
}  // namespace collector_embedder::sources
