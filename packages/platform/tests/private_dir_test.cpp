#include "vantrel_platform/private_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vantrel_test/accounts.hpp"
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
    std::vector<Shape> all = {
        {"missing", [](const fs::path&) {}, false},
        {"ours 0700", [](const fs::path& p) { make_dir(p, 0700); }, false},
        {"ours 0755", [](const fs::path& p) { make_dir(p, 0755); }, false},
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
    // A group that only this user is in may write; one with another account in it may not.
    if (const auto ours = vantrel_test::private_primary_group()) {
      all.push_back(
          {"ours 0775, our private group",
           [g = *ours](const fs::path& p) { ASSERT_EQ(::chown(make_dir(p, 0775).c_str(), -1, g), 0); },
           false});
    }
    if (const auto shared = vantrel_test::group_of_another_account()) {
      all.push_back(
          {"ours 0775, a group with another account",
           [g = *shared](const fs::path& p) { ASSERT_EQ(::chown(make_dir(p, 0775).c_str(), -1, g), 0); },
           true});
    }
    return all;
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
        {"missing", {false, true, true}},
        {"ours 0700", {true, true, true}},
        {"ours 0755", {true, false, true}},
        {"ours 0775, our private group", {true, false, true}},
        {"ours 0775, a group with another account", {false, false, false}},
        {"ours 1777", {false, false, false}},
        {"link to ours 0700", {false, false, false}},
        {"a file", {false, false, false}},
        {"another user's 0700", {false, false, false}},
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
bool root_user() { return root(); }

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
  // 0775 with the user's private group, or with a group that another account has as its
  // own; false when this machine has no such group.
  static bool private_group_dir(const fs::path& path) {
    const auto group = vantrel_test::private_primary_group();
    return group && dir(path, 0775) && ::chown(path.c_str(), -1, *group) == 0;
  }
  static bool shared_group_dir(const fs::path& path) {
    const auto group = vantrel_test::group_of_another_account();
    return group && dir(path, 0775) && ::chown(path.c_str(), -1, *group) == 0;
  }
  static bool link(const fs::path& path, const fs::path& target, uid_t owner = ::geteuid()) {
    fs::create_directory_symlink(target, path);
    return ::lchown(path.c_str(), owner, owner) == 0;
  }

  std::vector<Way> ways(bool needing_root) const {
    std::vector<Way> all = {
        {"every directory ours and closed",
         [](const fs::path& r) { return dir(r / "a", 0755) && dir(r / "a/b", 0700); }, "a/b/private",
         "a/b/private", false},
        {"on the way, one that a group with another account in it can write",
         [](const fs::path& r) { return shared_group_dir(r / "a") && dir(r / "a/b", 0700); }, "a/b/private",
         nullptr, true},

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
    if (vantrel_test::private_primary_group()) {
      all.push_back({"on the way, one that only our private group can write",
                     [](const fs::path& r) { return private_group_dir(r / "a") && dir(r / "a/b", 0700); },
                     "a/b/private", "a/b/private", false});
    }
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

// Asked to, the walk makes each missing directory of the path 0700 (whatever the umask)
// in the directory it has just checked, and then checks it like any other; none below a
// directory it refuses, and none for a link's missing target.
TEST_F(SafeWayTest, MissingDirectoriesOnTheWayAreMadePrivate) {
  const auto root = dir_.path();
  const mode_t old_mask = ::umask(002);
  const auto made = open_private_directory(root / "x/y/private", WiderRights::Narrow, Parents::Create);
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << to_error(made.error()).chain_text();
  for (const char* path : {"x", "x/y", "x/y/private"}) EXPECT_EQ(mode_of(root / path), 0700u) << path;

  const auto without = open_private_directory(root / "p/q/private", WiderRights::Narrow);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(root / "p"));

  ASSERT_TRUE(dir(root / "open", 0777));
  const auto below_open =
      open_private_directory(root / "open/x/private", WiderRights::Narrow, Parents::Create);
  ASSERT_FALSE(below_open.ok());
  EXPECT_TRUE(is_refusal(below_open.error()));
  EXPECT_TRUE(fs::is_empty(root / "open")) << "nothing is made below a directory that is refused";

  fs::create_directory_symlink(root / "absent", root / "link");
  const auto through_link =
      open_private_directory(root / "link/private", WiderRights::Narrow, Parents::Create);
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(root / "absent")) << "a link's target is not made";
}

// A refusal names the first directory that failed (as walked, links resolved), its owner
// and mode, and the chmod that mends it where the user can make one.
TEST_F(SafeWayTest, ARefusalNamesTheDirectoryThatFailedAndWhatMendsIt) {
  const auto root = dir_.path();
  const auto owner = [](uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return std::string(entry != nullptr ? entry->pw_name : std::to_string(uid));
  };
  const std::string me = owner(::geteuid());
  const std::string r = root.string();
  struct Case {
    const char* name;
    std::function<bool()> made;
    const char* path;  // below the root
    WiderRights wider;
    std::string detail;
    bool mends;
    bool needs_root;
  };
  std::vector<Case> cases = {
      {"open to all on the way", [&] { return dir(root / "a", 0757) && dir(root / "a/b", 0700); },
       "a/b/private", WiderRights::Narrow,
       r + "/a (owner " + me + ", mode 0757) is writable by everyone; chmod o-w " + r + "/a", true, false},
      {"its parent open to all, reached through a link",
       [&] { return dir(root / "real", 0757) && link(root / "l", root / "real"); }, "l/private",
       WiderRights::Narrow,
       r + "/real (owner " + me + ", mode 0757) is writable by everyone; chmod o-w " + r + "/real", true,
       false},
      {"a link in its place", [&] { return dir(root / "t", 0700) && link(root / "private", root / "t"); },
       "private", WiderRights::Narrow, r + "/private is a link", false, false},
      {"readable by others, refused", [&] { return dir(root / "private", 0755); }, "private",
       WiderRights::Refuse,
       r + "/private (owner " + me + ", mode 0755) can be read or entered by others; chmod go-rwx " + r +
           "/private",
       true, false},
      {"another user's on the way", [&] { return dir(root / "a", 0755, kNobody); }, "a/private",
       WiderRights::Narrow, r + "/a (owner " + owner(kNobody) + ", mode 0755) is not yours", false, true},
      {"another user's entry in a sticky directory",
       [&] { return dir(root / "t", 01777) && dir(root / "t/x", 0700, kNobody); }, "t/x/private",
       WiderRights::Narrow, r + "/t/x (owner " + owner(kNobody) + ", mode 0700) is not yours", false, true},
  };
  if (vantrel_test::group_of_another_account()) {
    cases.push_back({"a group with another account can write", [&] { return shared_group_dir(root / "a"); },
                     "a/private", WiderRights::Narrow,
                     r + "/a (owner " + me + ", mode 0775) is writable by its group; chmod g-w " + r + "/a",
                     true, true});
  }
  for (const auto& c : cases) {
    if (c.needs_root && !root_user()) continue;
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_TRUE(c.made());
    const auto opened = open_private_directory(root / c.path, c.wider, Parents::Create);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, "not a private directory of this user");
    EXPECT_EQ(opened.error().detail, c.detail);
    EXPECT_EQ(chmod_mends(opened.error()), c.mends);
    EXPECT_EQ(to_error(opened.error()).chain_text(), c.detail + ": not a private directory of this user");
  }
  if (!root_user()) std::cout << "skipped: the rows of another user's or group's directory need root\n";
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
