/*
 * Tests how agent sources are found and counted under a home directory: where each source's
 * transcript root lies, where the Cursor store lies for each platform, and what `detect` reports.
 * The file replaces `stat` and `fstatat` for the whole test process, and each wrapper forwards to
 * the next definition found by `dlsym`. A test can therefore count the stat calls made during one
 * `detect`. The `Home` fixture gives each test a fresh temporary home and points `XDG_CONFIG_HOME`
 * into it for the test's duration.
 */
#include "collector_embedder/sources.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "vantrel_test/temp_dir.hpp"

// The stat calls of this process, counted while `g_counting` is set; each goes on to the
// C library's own. The counting's own calls reach them unchanged.
namespace {
// Counting is switched on only around a `detect` call, so the stats made by `touch` and by
// directory setup are left out of the total.
std::atomic<bool> g_counting{false};
std::atomic<int> g_stats{0};

template <typename Fn>
Fn real(const char* name) {
  // `RTLD_NEXT` skips this executable's own definition and yields the next one in load order.
  // Without it the wrapper would call itself.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int stat(const char* path, struct stat* st) noexcept {
  // The function-local static resolves the real function once, on the first call, and C++ makes
  // that initialisation thread-safe.
  static const auto next = real<int (*)(const char*, struct stat*)>("stat");
  if (g_counting) ++g_stats;
  return next(path, st);
}

// Wrapped as well, so a stat that goes through `fstatat` rather than `stat` still adds to the
// total.
extern "C" int fstatat(int fd, const char* path, struct stat* st, int flags) noexcept {
  static const auto next = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  if (g_counting) ++g_stats;
  return next(fd, path, st, flags);
}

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
    // The temporary stream writes the text and closes at the end of the statement, so the file
    // exists with content before the next line runs.
    std::ofstream(path) << "{}\n";
  }
  const vantrel_test::TempDir dir_{"vantrel-home"};
  const fs::path home_ = dir_.path();
};

TEST(SourceRoot, PerSource) {
  EXPECT_EQ(source_root("/h", AgentSource::Claude), fs::path("/h/.claude/projects"));
  EXPECT_EQ(source_root("/h", AgentSource::Codex), fs::path("/h/.codex/sessions"));
  // Cursor has no transcript root; `detect` counts its store file separately.
  EXPECT_EQ(source_root("/h", AgentSource::Cursor), std::nullopt);
}

TEST(CursorDbPath, InTheOsConfigDirectory) {
  EXPECT_EQ(cursor_db_path("/h", os_dirs::Platform::MacOS, nullptr),
            fs::path("/h/Library/Application Support/Cursor/User/globalStorage/state.vscdb"));
  EXPECT_EQ(cursor_db_path("/h", os_dirs::Platform::Linux, nullptr),
            fs::path("/h/.config/Cursor/User/globalStorage/state.vscdb"));
  // A non-null third argument replaces `/h/.config` as the Linux config base.
  EXPECT_EQ(cursor_db_path("/h", os_dirs::Platform::Linux, "/xdg"),
            fs::path("/xdg/Cursor/User/globalStorage/state.vscdb"));
}

TEST_F(Home, EmptyHomeCountsNothing) {
  // All three sources are listed in this fixed order, each with zero, even when none of their
  // paths exist.
  EXPECT_EQ(detect(home_), (std::vector<DetectedSource>{
                               {AgentSource::Claude, 0}, {AgentSource::Codex, 0}, {AgentSource::Cursor, 0}}));
}

TEST_F(Home, CountsTranscriptsAndTheCursorStore) {
  touch(home_ / ".claude/projects/p1/a.jsonl");
  touch(home_ / ".claude/projects/p1/subagents/b.jsonl");
  // With this file the Claude count below is 2, so only the two `.jsonl` files count, the nested
  // subagents one included.
  touch(home_ / ".claude/projects/p1/notes.txt");
  // The Codex root is a link to a directory elsewhere: it is followed.
  touch(home_ / "elsewhere/2025/01/rollout.jsonl");
  fs::create_directories(home_ / ".codex");
  fs::create_directory_symlink(home_ / "elsewhere", home_ / ".codex/sessions");
  touch(home_ / "config/Cursor/User/globalStorage/state.vscdb");
  EXPECT_EQ(detect(home_), (std::vector<DetectedSource>{
                               {AgentSource::Claude, 2}, {AgentSource::Codex, 1}, {AgentSource::Cursor, 1}}));
}

// Counting reads the directory listings: a home with many transcripts costs no more stat
// calls than one with a single transcript.
TEST_F(Home, CountingStatsNoTranscript) {
  auto stats_of_detect = [&](std::uint64_t expected_claude) {
    g_stats = 0;
    g_counting = true;
    const auto detected = detect(home_);
    g_counting = false;
    // Index 0 is Claude, as in the order shown in `EmptyHomeCountsNothing`.
    EXPECT_EQ(detected[0].file_count, expected_claude);
    return g_stats.load();
  };
  touch(home_ / ".claude/projects/p0/t0.jsonl");
  touch(home_ / ".codex/sessions/2025/01/rollout.jsonl");
  const int one = stats_of_detect(1);
  for (int i = 1; i < 200; ++i) {
    // `i % 7` spreads 199 more transcripts over p0 to p6, which makes 200 Claude files in all.
    touch(home_ / ".claude/projects" / ("p" + std::to_string(i % 7)) / ("t" + std::to_string(i) + ".jsonl"));
  }
  EXPECT_EQ(stats_of_detect(200), one);
  EXPECT_LE(one, 3) << "a root each and the Cursor store";
}

TEST_F(Home, ACursorStoreDirectoryCountsAndADanglingLinkDoesNot) {
  const auto store = home_ / "config/Cursor/User/globalStorage/state.vscdb";
  fs::create_directories(store);
  // A directory at the store path still counts as 1 for Cursor, which sits at index 2.
  EXPECT_EQ(detect(home_)[2], (DetectedSource{AgentSource::Cursor, 1}));
  fs::remove(store);
  // A link whose target does not exist counts 0, so the store is looked for through the link.
  fs::create_symlink(home_ / "missing", store);
  EXPECT_EQ(detect(home_)[2], (DetectedSource{AgentSource::Cursor, 0}));
}

}  // namespace
}  // namespace collector_embedder::sources
