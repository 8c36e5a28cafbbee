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

// The ways to a directory of ours: what lies above it. Each is built below the test's own
// directory (0700, in the sticky /tmp).
class SafeWayTest : public PrivateDirTest {
 protected:
  struct Way {
    const char* name;
    std::function<bool(const fs::path& root)> made;  // false: could not be built
    const char* path;                                // the private directory, below the root
    const char* made_at;                             // where it really is when taken; nullptr: refused
    bool needs_root;                                 // to give an entry to another user
  };

  static bool dir(const fs::path& path, mode_t mode, uid_t owner = ::geteuid()) {
    fs::create_directory(path);
    return ::chmod(path.c_str(), mode) == 0 && ::chown(path.c_str(), owner, owner) == 0;
  }
  static bool link(const fs::path& path, const fs::path& target, uid_t owner = ::geteuid()) {
    fs::create_directory_symlink(target, path);
    return ::lchown(path.c_str(), owner, owner) == 0;
  }

  std::vector<Way> ways(bool needing_root) const {
    const Way all[] = {
        {"every directory ours and closed",
         [](const fs::path& r) { return dir(r / "a", 0755) && dir(r / "a/b", 0700); }, "a/b/private",
         "a/b/private", false},
        {"a group-writable directory on the way",
         [](const fs::path& r) { return dir(r / "a", 0775) && dir(r / "a/b", 0700); }, "a/b/private", nullptr,
         false},
        {"its parent open to all",
         [](const fs::path& r) { return dir(r / "a", 0755) && dir(r / "a/b", 0777); }, "a/b/private", nullptr,
         false},
        {"sticky and open to all, our directory next",
         [](const fs::path& r) { return dir(r / "t", 01777) && dir(r / "t/mine", 0700); }, "t/mine/private",
         "t/mine/private", false},
        {"sticky and open to all, itself the parent", [](const fs::path& r) { return dir(r / "t", 01777); },
         "t/private", "t/private", false},
        {"a link of ours, like /var/run, to a closed directory",
         [](const fs::path& r) {
           return dir(r / "real", 0755) && dir(r / "a", 0755) && link(r / "a/run", "../real");
         },
         "a/run/private", "real/private", false},
        {"our link in a sticky directory",
         [](const fs::path& r) {
           return dir(r / "real", 0755) && dir(r / "t", 01777) && link(r / "t/run", r / "real");
         },
         "t/run/private", "real/private", false},
        {"a link into a directory others can write",
         [](const fs::path& r) {
           return dir(r / "open", 0777) && dir(r / "open/x", 0700) && dir(r / "a", 0755) &&
                  link(r / "a/run", r / "open/x");
         },
         "a/run/private", nullptr, false},
        {"a link to a closed directory, in one others can write",
         [](const fs::path& r) {
           return dir(r / "real", 0755) && dir(r / "open", 0777) && link(r / "open/run", r / "real");
         },
         "open/run/private", nullptr, false},
        {"'..' after a link is the parent of its target",
         [](const fs::path& r) {
           return dir(r / "real", 0755) && dir(r / "real/deep", 0755) && dir(r / "a", 0755) &&
                  link(r / "a/run", r / "real/deep");
         },
         "a/run/../private", "real/private", false},
        {"another user's directory on the way",
         [](const fs::path& r) { return dir(r / "a", 0755, kNobody) && dir(r / "a/b", 0700); }, "a/b/private",
         nullptr, true},
        {"another user's link in a sticky directory",
         [](const fs::path& r) {
           return dir(r / "real", 0755) && dir(r / "t", 01777) && link(r / "t/run", r / "real", kNobody);
         },
         "t/run/private", nullptr, true},
    };
    std::vector<Way> chosen;
    for (const auto& way : all) {
      if (way.needs_root == needing_root) chosen.push_back(way);
    }
    return chosen;
  }

  static bool holds_a_private(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() == "private") return true;
    }
    return false;
  }

  // Made where the kernel would make it, or refused with nothing made; then, made by hand,
  // passed or failed alike by the check, the runtime directory, the opening and a held
  // directory made inside it.
  void expect_way(const Way& way) {
    SCOPED_TRACE(way.name);
    reset();
    const auto root = dir_.path();
    ASSERT_TRUE(way.made(root));
    const auto path = root / way.path;
    const bool taken = way.made_at != nullptr;
    const auto opened = open_private_directory(path, WiderRights::Refuse);
    ASSERT_EQ(opened.ok(), taken) << (opened.ok() ? "" : opened.error().message);
    if (taken) {
      struct stat held {};
      struct stat there {};
      ASSERT_EQ(::fstat(opened->get(), &held), 0);
      ASSERT_EQ(::lstat((root / way.made_at).c_str(), &there), 0);
      EXPECT_EQ(held.st_ino, there.st_ino);
      EXPECT_EQ(there.st_mode & 07777, 0700u);
    } else {
      EXPECT_EQ(opened.error().message, "not a private directory of this user");
      EXPECT_FALSE(holds_a_private(root)) << "nothing is made below an unsafe directory";
      ASSERT_TRUE(fs::create_directory(path));
      ::chmod(path.c_str(), 0700);
    }
    EXPECT_EQ(only_user_can_write(path), taken);
    vantrel_test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", path.string());
    EXPECT_EQ(private_runtime_dir().has_value(), taken);
    EXPECT_EQ(open_private_directory(path, WiderRights::Narrow).ok(), taken);
    EXPECT_EQ(HeldPrivateDirectory::create_in(path, "icons-").ok(), taken);
  }
};

// Whoever can rename an entry on the way to a directory can put one of their own under
// its name: the way must be closed to others, links followed, except for an entry of ours
// in a sticky directory.
TEST_F(SafeWayTest, TakenOnlyWhenNobodyElseCanChangeTheWay) {
  for (const auto& way : ways(/*needing_root=*/false)) expect_way(way);
}

TEST_F(SafeWayTest, AnotherUsersEntryOnTheWayIsRefused) {
  if (!root()) GTEST_SKIP() << "an entry of another user needs root";
  for (const auto& way : ways(/*needing_root=*/true)) expect_way(way);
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
