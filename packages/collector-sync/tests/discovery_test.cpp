/*
 * Tests walk_transcripts and count_transcripts against real trees built in a TempDir: which
 * entries count as transcripts, how a linked, missing, non-directory or non-UTF-8 root is treated,
 * the order of results, the size and millisecond time reported, and a directory that cannot be
 * listed. Each test writes files, pins their times with set_mtime, and compares the found paths,
 * as strings built on the root, with an exact list.
 */
#include "collector_sync/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace collector_sync::discovery {
namespace {

using test_support::set_mtime;
using test_support::TempDir;
using test_support::write_file;

// Reduces a walk result to its path strings in walk order, so one comparison checks both
// membership and order.
std::vector<std::string> paths_of(const std::vector<DiscoveredFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// A tree of odd entries beside four transcripts: links to a file and to directories, a
// directory and a fifo named like transcripts, names that are not UTF-8.
void write_odd_tree(const std::filesystem::path& root) {
  // Only a.jsonl, .jsonl, deep/x/y/z.jsonl and real/target.jsonl are meant to be found; a.json,
  // a.jsonl.bak and A.JSONL show that the suffix must match exactly, case included.
  for (const char* name :
       {"a.jsonl", ".jsonl", "deep/x/y/z.jsonl", "a.json", "a.jsonl.bak", "A.JSONL", "real/target.jsonl"}) {
    write_file(root / name, "{}\n");
  }
  // A directory whose name ends in .jsonl is not a transcript, and the walk still finds nothing
  // inside it.
  std::filesystem::create_directories(root / "dir.jsonl");
  // A link to a file is not kept even though its name matches, so a.jsonl is reported once.
  std::filesystem::create_symlink(root / "a.jsonl", root / "b.jsonl");
  // Neither directory link is entered, or real/target.jsonl would appear a second time under
  // linked/ or linked.jsonl/.
  std::filesystem::create_directory_symlink(root / "real", root / "linked");
  std::filesystem::create_directory_symlink(root / "real", root / "linked.jsonl");
  // ASSERT_EQ in a void helper returns early on failure, leaving the tree unfinished and the
  // calling test marked failed.
  ASSERT_EQ(mkfifo((root / "fifo.jsonl").c_str(), 0600), 0);
  write_file(root / "bad\xff.jsonl", "{}\n");
  // A directory with a non-UTF-8 name is skipped as a whole, so inner.jsonl is never found.
  write_file(root / "bad\xfe" / "inner.jsonl", "{}\n");
}

TEST(WalkTranscripts, KeepsOnlyRegularJsonlFilesAtAnyDepth) {
  TempDir dir;
  const auto root = dir.path() / "root";
  write_odd_tree(root);
  // All four kept files get the same time, so their order falls to path bytes: after the root, '.'
  // sorts before 'a', 'd' and 'r'.
  for (const char* name : {"a.jsonl", ".jsonl", "deep/x/y/z.jsonl", "real/target.jsonl"}) {
    set_mtime(root / name, 1'700'000'000);
  }
  const auto files = walk_transcripts(root);
  const std::string r = root.string();
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{r + "/.jsonl", r + "/a.jsonl", r + "/deep/x/y/z.jsonl",
                                                       r + "/real/target.jsonl"}));
  ASSERT_FALSE(files.empty());
  // "{}\n" is three bytes.
  EXPECT_EQ(files[0].size, 3u);
  // Whole seconds become milliseconds: 1'700'000'000 s gives 1'700'000'000'000.0.
  EXPECT_EQ(files[0].mtime_ms, 1'700'000'000'000.0);
}

// The count agrees with the walk on every kind of root and entry.
TEST(CountTranscripts, CountsWhatTheWalkFinds) {
  TempDir dir;
  write_odd_tree(dir.path() / "odd");
  write_file(dir.path() / "store/s/one.jsonl", "{}\n");
  std::filesystem::create_directory_symlink(dir.path() / "store", dir.path() / "linked-root");
  write_file(dir.path() / "file.jsonl", "{}\n");
  write_file(dir.path() / "bad\xff-root/a.jsonl", "{}\n");
  struct Case {
    const char* root;
    std::uint64_t count;
  };
  // Each case states the number of transcripts under the root; both functions must return it.
  const Case cases[] = {
      {"odd", 4},          {"linked-root", 1},  // a link at the root is followed
      {"linked-root/", 1}, {"missing", 0},
      {"file.jsonl", 0},   {"bad\xff-root", 0},  // no path below it is UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // The root is joined as a string so the trailing slash and the non-UTF-8 byte reach both
    // functions as written.
    const auto root = dir.path().string() + "/" + c.root;
    EXPECT_EQ(walk_transcripts(root).size(), c.count);
    EXPECT_EQ(count_transcripts(root), c.count);
  }
}

TEST(WalkTranscripts, FollowsALinkAtTheRootAndKeepsItsPath) {
  TempDir dir;
  write_file(dir.path() / "store/s/one.jsonl", "{}\n");
  std::filesystem::create_directory_symlink(dir.path() / "store", dir.path() / "sessions");
  // The reported path runs through the link's name, sessions, not through store.
  const auto files = walk_transcripts(dir.path() / "sessions");
  EXPECT_EQ(paths_of(files), std::vector<std::string>{(dir.path() / "sessions/s/one.jsonl").string()});
  // A trailing slash on the root does not double the separator.
  EXPECT_EQ(paths_of(walk_transcripts(dir.path().string() + "/sessions/")), paths_of(files));
}

TEST(WalkTranscripts, MissingOrNonDirectoryRootGivesNothing) {
  TempDir dir;
  write_file(dir.path() / "file.jsonl", "{}\n");
  EXPECT_TRUE(walk_transcripts(dir.path() / "missing").empty());
  EXPECT_TRUE(walk_transcripts(dir.path() / "file.jsonl").empty());
}

TEST(WalkTranscripts, SortsByTimeThenPathBytes) {
  TempDir dir;
  const auto root = dir.path();
  write_file(root / "z-old.jsonl", "");
  write_file(root / "b.jsonl", "");
  write_file(root / "a/later.jsonl", "");
  write_file(root / "a.jsonl", "");
  // b.jsonl and a/later.jsonl share 2000 s plus 500'000'000 ns; a.jsonl has one nanosecond more,
  // and the sort still places it after them.
  set_mtime(root / "z-old.jsonl", 1000);
  set_mtime(root / "b.jsonl", 2000, 500'000'000);
  set_mtime(root / "a/later.jsonl", 2000, 500'000'000);
  set_mtime(root / "a.jsonl", 2000, 500'000'001);
  const auto files = walk_transcripts(root);
  const std::string r = root.string();
  // "a/later" sorts before "b" by bytes; a.jsonl is a nanosecond later than both.
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{r + "/z-old.jsonl", r + "/a/later.jsonl",
                                                       r + "/b.jsonl", r + "/a.jsonl"}));
  // 2000 s and 500'000'000 ns give 2'000'000 + 500 = 2'000'500 ms.
  EXPECT_DOUBLE_EQ(files[1].mtime_ms, 2'000'500.0);
}

TEST(WalkTranscripts, ATimeBeforeTheEpochCountsAsZero) {
  TempDir dir;
  write_file(dir.path() / "old.jsonl", "");
  // The time is 5000 seconds before the epoch, and the walk reports it as 0.
  set_mtime(dir.path() / "old.jsonl", -5000);
  const auto files = walk_transcripts(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].mtime_ms, 0.0);
}

TEST(WalkTranscripts, SkipsADirectoryThatCannotBeListed) {
  // Removing every permission does not stop root from listing the directory, so the test would not
  // hold.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir dir;
  write_file(dir.path() / "open/a.jsonl", "");
  write_file(dir.path() / "closed/b.jsonl", "");
  std::filesystem::permissions(dir.path() / "closed", std::filesystem::perms::none);
  const auto files = walk_transcripts(dir.path());
  // Both calls run while closed is unreadable, and permissions are restored before any expectation
  // so TempDir can still remove the tree.
  const auto count = count_transcripts(dir.path());
  std::filesystem::permissions(dir.path() / "closed", std::filesystem::perms::owner_all);
  EXPECT_EQ(paths_of(files), std::vector<std::string>{(dir.path() / "open/a.jsonl").string()});
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace collector_sync::discovery
