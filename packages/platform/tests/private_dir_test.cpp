#include "vantrel_platform/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vantrel_test/env.hpp"
#include "vantrel_test/files.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace vantrel_platform::file {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

fs::path make_dir(const fs::path& path, mode_t mode) {
  fs::create_directory(path);
  ::chmod(path.c_str(), mode);
  return path;
}

class PrivateDirTest : public ::testing::Test {
 protected:
  // What can stand where a private directory is wanted; `made` builds it at `path`.
  struct Shape {
    const char* name;
    std::function<void(const fs::path& path)> made;
    bool needs_root;
  };

  std::vector<Shape> shapes() const {
    const auto target = dir_.path() / "target";
    return {
        {"missing", [](const fs::path&) {}, false},
        {"ours 0700", [](const fs::path& p) { make_dir(p, 0700); }, false},
        {"ours 0755", [](const fs::path& p) { make_dir(p, 0755); }, false},
        {"ours 0775", [](const fs::path& p) { make_dir(p, 0775); }, false},
        {"ours 1777", [](const fs::path& p) { make_dir(p, 01777); }, false},
        {"link to ours 0700",
         [target](const fs::path& p) {
           make_dir(target, 0700);
           fs::create_symlink(target, p);
         },
         false},
        {"a file", [](const fs::path& p) { vantrel_test::write_file(p, "x"); }, false},
        {"another user's 0700",
         [](const fs::path& p) {
           make_dir(p, 0700);
           ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         },
         true},
    };
  }

  // The shapes that need root (to make a directory of another user), or those that do not.
  std::vector<Shape> shapes(bool needing_root) const {
    std::vector<Shape> chosen;
    for (auto& shape : shapes()) {
      if (shape.needs_root == needing_root) chosen.push_back(std::move(shape));
    }
    return chosen;
  }

  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
  void reset() {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
  }

  // Whether a directory of each shape passes the one check, and whether
  // open_private_directory takes it when refusing wider rights and when narrowing them.
  struct Expected {
    bool passes;
    bool refuse_ok;
    bool narrow_ok;
  };
  static const Expected& expected(const Shape& shape) {
    static const std::map<std::string, Expected> table = {
        {"missing", {false, true, true}},     {"ours 0700", {true, true, true}},
        {"ours 0755", {true, false, true}},   {"ours 0775", {false, false, false}},
        {"ours 1777", {false, false, false}}, {"link to ours 0700", {false, false, false}},
        {"a file", {false, false, false}},    {"another user's 0700", {false, false, false}},
    };
    return table.at(shape.name);
  }

  // The check itself, and the runtime directory taken only when it passes it.
  void expect_checked(const Shape& shape) {
    SCOPED_TRACE(shape.name);
    const auto path = dir_.path() / "runtime";
    reset();
    shape.made(path);
    const bool passes = expected(shape).passes;
    EXPECT_EQ(only_user_can_write(path), passes);
    vantrel_test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", path.string());
    EXPECT_EQ(private_runtime_dir(), passes ? std::optional(path) : std::nullopt);
  }

  // Opened and made 0700, or refused and left as it was.
  void expect_opened_or_refused(const Shape& shape, WiderRights wider) {
    SCOPED_TRACE(std::string(shape.name) + (wider == WiderRights::Refuse ? ", refuse" : ", narrow"));
    const auto path = dir_.path() / "private";
    reset();
    shape.made(path);
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    const auto opened = open_private_directory(path, wider);
    const bool ok = wider == WiderRights::Refuse ? expected(shape).refuse_ok : expected(shape).narrow_ok;
    ASSERT_EQ(opened.ok(), ok) << (opened.ok() ? "" : opened.error().message);
    if (ok) {
      EXPECT_EQ(mode_of(path), 0700u);
      struct stat held {};
      ASSERT_EQ(::fstat(opened->get(), &held), 0);
      EXPECT_TRUE(S_ISDIR(held.st_mode));
    } else {
      EXPECT_EQ(opened.error().message, "not a private directory of this user");
      ASSERT_TRUE(existed);
      EXPECT_EQ(mode_of(path), before.st_mode & 07777) << "left as it was";
      if (fs::exists(dir_.path() / "target")) {
        EXPECT_EQ(mode_of(dir_.path() / "target"), 0700u);
      }
    }
  }

  vantrel_test::TempDir dir_;
};

bool root() { return ::geteuid() == 0; }

// The one check: a directory of this user's, not a link, that no one else can write. The
// runtime directory is taken only when it passes it.
TEST_F(PrivateDirTest, OnlyADirectoryOfOursThatNobodyElseCanWritePasses) {
  for (const auto& shape : shapes(/*needing_root=*/false)) expect_checked(shape);
  reset();
  make_dir(dir_.path() / "runtime", 0700);
  vantrel_test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", "runtime");
  EXPECT_EQ(private_runtime_dir(), std::nullopt) << "a relative path";
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(private_runtime_dir(), std::nullopt);
}

// Refuse (the single instance) takes only a 0700 directory; Narrow (the state directory)
// also takes one of ours that others can only read or enter, and closes it. Neither takes
// a link, somebody else's directory or one that others can write, nor changes it.
TEST_F(PrivateDirTest, OpenPrivateDirectoryCreatesNarrowsOrRefuses) {
  for (const auto wider : {WiderRights::Refuse, WiderRights::Narrow}) {
    for (const auto& shape : shapes(/*needing_root=*/false)) expect_opened_or_refused(shape, wider);
  }
}

// Another user's directory, even a 0700 one, passes neither the check nor the opening.
TEST_F(PrivateDirTest, AnotherUsersDirectoryIsNeverTaken) {
  if (!root()) GTEST_SKIP() << "another user's directory needs root";
  for (const auto& shape : shapes(/*needing_root=*/true)) {
    expect_checked(shape);
    for (const auto wider : {WiderRights::Refuse, WiderRights::Narrow})
      expect_opened_or_refused(shape, wider);
  }
}

// A file in a private directory, made or kept as it is for its opener to judge (without
// blocking on a FIFO); never a link.
TEST_F(PrivateDirTest, CreateUnlessPresentKeepsAnythingButALink) {
  const auto dir = dir_.path();
  vantrel_test::write_file(dir / "kept", "db");
  ::chmod((dir / "kept").c_str(), 0);
  vantrel_test::write_file(dir / "target", "t");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "absent", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "directory");
  const FileError loop{ELOOP, std::generic_category().message(ELOOP)};
  struct Case {
    const char* name;
    std::optional<FileError> error;
  };
  const Case cases[] = {
      {"fresh", std::nullopt},     {"kept", std::nullopt}, {"fifo", std::nullopt},
      {"directory", std::nullopt}, {"link", loop},         {"dangling", loop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = create_unless_present(dir / c.name, 0640);
    EXPECT_EQ(created.ok() ? std::nullopt : std::optional(created.error()), c.error);
  }
  EXPECT_EQ(mode_of(dir / "fresh"), 0640u & ~current_umask());
  EXPECT_EQ(mode_of(dir / "kept"), 0u);
  ::chmod((dir / "kept").c_str(), 0600);
  EXPECT_EQ(vantrel_test::read_file(dir / "kept"), "db");
  EXPECT_EQ(vantrel_test::read_file(dir / "target"), "t");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Nor a file of another user (a hard link to it, say), which is left as it is.
TEST_F(PrivateDirTest, CreateUnlessPresentRefusesAFileOfAnotherUser) {
  if (!root()) GTEST_SKIP() << "a file of another user needs root";
  const auto theirs = dir_.path() / "theirs";
  vantrel_test::write_file(theirs, "t");
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const auto created = create_unless_present(theirs, 0640);
  EXPECT_EQ(created.ok() ? std::nullopt : std::optional(created.error()),
            std::optional(FileError{0, "not a file of this user"}));
  EXPECT_EQ(vantrel_test::read_file(theirs), "t");
}

TEST_F(PrivateDirTest, AHeldDirectoryIsMadePrivateAndRemovedWithItsFiles) {
  fs::path path;
  {
    auto held = HeldPrivateDirectory::create_in(dir_.path(), "icons-");
    ASSERT_TRUE(held.ok()) << held.error().message;
    path = held->path();
    EXPECT_EQ(path.parent_path(), dir_.path());
    EXPECT_TRUE(path.filename().string().starts_with("icons-"));
    EXPECT_EQ(path.filename().string().size(), 12u);
    EXPECT_EQ(mode_of(path), 0700u);
    ASSERT_TRUE(held->write_file("icon.svg", "<svg/>").ok());
    EXPECT_EQ(mode_of(path / "icon.svg"), 0600u);
    EXPECT_EQ(vantrel_test::read_file(path / "icon.svg"), "<svg/>");
    EXPECT_EQ(held->write_file("icon.svg", "again").error().code, EEXIST);
    auto other = HeldPrivateDirectory::create_in(dir_.path(), "icons-");
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->path(), path);
    HeldPrivateDirectory moved = std::move(held).value();
    EXPECT_TRUE(fs::exists(path)) << "a move removes nothing";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_FALSE(HeldPrivateDirectory::create_in(dir_.path() / "absent", "icons-").ok());
}

// Its name swapped for a link to another directory holding a file of the same name: the
// file is written into the directory held, and at the end neither the link's target nor
// the file in it is touched.
TEST_F(PrivateDirTest, AHeldDirectorySwappedForALinkNeverReachesTheTarget) {
  const auto victim = make_dir(dir_.path() / "victim", 0700);
  vantrel_test::write_file(victim / "icon.svg", "theirs");
  const auto moved_away = dir_.path() / "moved-away";
  fs::path path;
  {
    auto held = HeldPrivateDirectory::create_in(dir_.path(), "icons-");
    ASSERT_TRUE(held.ok());
    path = held->path();
    fs::rename(path, moved_away);
    fs::create_directory_symlink(victim, path);
    vantrel_test::write_file(moved_away / "other", "kept");
    ASSERT_TRUE(held->write_file("new.svg", "ours").ok());
    EXPECT_EQ(vantrel_test::read_file(moved_away / "new.svg"), "ours");
    EXPECT_FALSE(fs::exists(victim / "new.svg"));
    ASSERT_TRUE(held->write_file("icon.svg", "ours").ok());
  }
  EXPECT_EQ(vantrel_test::read_file(victim / "icon.svg"), "theirs");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(moved_away / "icon.svg")) << "its own files are removed";
  EXPECT_EQ(vantrel_test::read_file(moved_away / "other"), "kept");
  // An empty directory put under its name is not removed either.
  fs::remove(moved_away / "other");
  fs::remove(path);
  {
    auto held = HeldPrivateDirectory::create_in(dir_.path(), "icons-");
    ASSERT_TRUE(held.ok());
    path = held->path();
    fs::remove(path);
    fs::create_directory(path);
  }
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace vantrel_platform::file
