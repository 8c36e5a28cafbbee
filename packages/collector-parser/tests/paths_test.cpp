#include "collector_parser/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace collector_parser::paths {
namespace {

TEST(RelativizeRepoPath, Cases) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/Users/me/repo", "/Users/me/repo/src/main.md", "src/main.md"},
      {"/Users/me/repo", "/Users/me/repo", "."},
      {"/Users/me/repo", "/Users/me/repo/", "."},
      {"/Users/me/repo", "/Users/me/repo/../repo/a", "a"},
      {"/Users/me/repo", "/Users/me/other/x", "outside_repo"},
      {"/Users/me/repo", "/Users/me/repository/x", "outside_repo"},
      {"/Users/me/repo", "/users/me/repo/x", "outside_repo"},
      {"/Users/me/repo", "  /Users/me/repo/x\u00A0", "x"},
      {"C:\\Work\\Repo", "c:/work/repo/Src/A.md", "Src/A.md"},
      {"C:\\Work\\Repo", "D:\\Work\\Repo\\x", "outside_repo"},
      {"C:\\Work\\Repo", "/Work/Repo/x", "outside_repo"},
      {"\\\\Srv\\Share\\repo", "\\\\srv\\share\\REPO\\x", "x"},
      {"\\\\Srv\\Share\\repo", "\\\\srv\\other\\repo\\x", "outside_repo"},
      {"/repo", "src/./lib/../main.md", "src/main.md"},
      {"/repo", "a/../b", "b"},
      {"/repo", ".", "."},
      {"/repo", "./", "."},
      {"/repo", "../x", "outside_repo"},
      {"/repo", "a/../../x", "outside_repo"},
      {"/repo", "~/x", "outside_repo"},
      {"/repo", "$HOME/x", "outside_repo"},
      {"/repo", "C:x", "outside_repo"},
      {"/repo", "C:", "outside_repo"},
      {"/repo", " \t\u3000", "outside_repo"},
      {"", "/abs/x", "outside_repo"},
      {"", "x/y", "x/y"},
      {"relative/root", "/relative/root/x", "outside_repo"},
      {"/", "/../../etc/hosts", "etc/hosts"},
      {"/repo", "/repo/C:x/y", "outside_repo"},
      {"/repo", "/repo/~a", "outside_repo"},
      {"/repo", "/repo/$x", "outside_repo"},
      {"/repo", "\\repo\\a/b", "a/b"},
      {"/r\xFFo", "/r\uFFFDo/x", "x"},  // root bytes that are not UTF-8 read as U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativize_repo_path(c.root, c.path), c.expected) << c.root << " | " << c.path;
  }
}

TEST(ParsePath, RootKinds) {
  const ParsedPath unc = parse_path("\\\\SRV\\Share\\a\\..\\b");
  EXPECT_EQ(unc.root.kind, PathRoot::Kind::Unc);
  EXPECT_EQ(unc.root.server, "srv");
  EXPECT_EQ(unc.root.share, "share");
  EXPECT_THAT(unc.segments, ::testing::ElementsAre("b"));
  EXPECT_EQ(parse_path("\\\\srv").root.kind, PathRoot::Kind::Absolute);  // no share: not a network path
  EXPECT_THAT(parse_path("\\\\srv").segments, ::testing::ElementsAre("srv"));
  const ParsedPath drive = parse_path("C:\\x");
  EXPECT_EQ(drive.root.kind, PathRoot::Kind::Drive);
  EXPECT_EQ(drive.root.letter, 'c');
  EXPECT_EQ(parse_path("c:x").root.kind, PathRoot::Kind::DriveRelative);
  EXPECT_EQ(parse_path("1:/x").root.kind, PathRoot::Kind::Relative);
  EXPECT_THAT(normalize_segments("../../a", false), ::testing::ElementsAre("..", "..", "a"));
  EXPECT_THAT(normalize_segments("/../a", true), ::testing::ElementsAre("a"));
  EXPECT_THAT(normalize_segments("a/../..//b", false), ::testing::ElementsAre("..", "b"));
}

}  // namespace
}  // namespace collector_parser::paths
