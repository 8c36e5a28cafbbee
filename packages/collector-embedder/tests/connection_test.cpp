/*
 * Tests how the connection module finds and guards its state directory: where Paths puts its root
 * for each environment and platform, how it names each organisation's cursor database, and how
 * ensure, open_state_dir, save, load and clear of the connection record, and create_private_file
 * treat rights, links, ownership and odd files. The StateDir fixture gives every test a fresh
 * temporary directory and removes it afterwards. EnsureStateDir builds a table of prepared
 * directories and checks each one. A directory that is used must end with owner-only rights; one
 * that is refused must give an exact error chain and leave the disk unchanged. Cases that chown to
 * another user run only as root, and group cases are added only when the host has a fitting group.
 */
#include "collector_embedder/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "collector_embedder/defaults.hpp"
#include "vantrel_test/accounts.hpp"
#include "vantrel_test/deadline.hpp"
#include "vantrel_test/env.hpp"
#include "vantrel_test/files.hpp"

namespace collector_embedder::connection {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory from mkdtemp. TearDown removes the whole tree, including any
// links and odd modes a test left in it.
class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantrel-state-XXXXXX").string();
    // mkdtemp rewrites the trailing X's in the buffer itself and returns null on failure, so
    // afterwards the pattern string holds the created path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write_file(const fs::path& path, const std::string& text) {
    vantrel_test::write_file(path, text);
  }
  static std::string read_file(const fs::path& path) { return vantrel_test::read_file(path); }

  fs::path dir_;
};

// The baseline record. Tests compare loads against it with ==, so every field, the expiry
// included, takes part in the round trip.
Connection sample() { return {"org-1", "col-9", "https://site.test", "https://ingest.test", 1700000000123}; }

// The override wins whenever it is set, even to an empty or space-padded string, which is kept as
// given. Otherwise Linux uses XDG_CONFIG_HOME or HOME/.config, and macOS ignores XDG_CONFIG_HOME
// and uses HOME/Library/Application Support.
TEST(Paths, ResolveFromTheOverrideOrTheConfigDir) {
  struct Case {
    std::optional<std::string> state_dir;
    std::optional<std::string> xdg;
    os_dirs::Platform platform;
    std::string expected;
  };
  const Case cases[] = {
      {"/tmp/not-yet/there", std::nullopt, os_dirs::Platform::Linux, "/tmp/not-yet/there"},
      {" spaced ", std::nullopt, os_dirs::Platform::Linux, " spaced "},
      {"", std::nullopt, os_dirs::Platform::Linux, ""},
      {std::nullopt, std::nullopt, os_dirs::Platform::Linux, "/home/u/.config/vantrel"},
      {std::nullopt, "/xdg", os_dirs::Platform::Linux, "/xdg/vantrel"},
      {std::nullopt, "/xdg", os_dirs::Platform::MacOS, "/home/u/Library/Application Support/vantrel"},
  };
  for (const auto& c : cases) {
    vantrel_test::ScopedEnv env;
    env.set("HOME", "/home/u");
    // Each variable is either set or unset explicitly, so the environment the tests run in cannot
    // leak into the expected path.
    c.state_dir ? env.set("VANTREL_STATE_DIR", *c.state_dir) : env.unset("VANTREL_STATE_DIR");
    c.xdg ? env.set("XDG_CONFIG_HOME", *c.xdg) : env.unset("XDG_CONFIG_HOME");
    const auto paths = Paths::resolve(c.platform);
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->root, fs::path(c.expected));
  }
}

// An empty root gives bare relative names, so the files land in the process's working directory;
// AnEmptyRootIsAWorkingDirectoryOfTheUsersOwn checks that such a root is still vetted.
TEST(Paths, EmptyRootAddressesTheWorkingDirectory) {
  const Paths paths{""};
  EXPECT_EQ(paths.connection_file(), fs::path("connection.json"));
  EXPECT_EQ(paths.cursor_db("o"), fs::path("cursors-o.sqlite3"));
}

// Letters, digits, '-' and '_' are kept, and anything else becomes one underscore. For example,
// "a_b.c" keeps its underscore and turns its dot into one, and "../.." has five characters and so
// gives five underscores. A multi-byte character still yields a single underscore, so a name can
// never climb out of the state directory.
TEST(Paths, CursorDbNameMapsEveryOtherCharacterToOneUnderscore) {
  const Paths paths{"/s"};
  struct Case {
    std::string org;
    std::string name;
  };
  const Case cases[] = {
      {"acme/eu 1", "cursors-acme_eu_1.sqlite3"},
      {"Org-42", "cursors-Org-42.sqlite3"},
      {"a_b.c", "cursors-a_b_c.sqlite3"},
      {"caf\xC3\xA9", "cursors-caf_.sqlite3"},
      {"\xF0\x9F\x98\x80x", "cursors-_x.sqlite3"},
      {"../..", "cursors-_____.sqlite3"},
      {"", "cursors-.sqlite3"},
  };
  // Streaming the org into the assertion names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(paths.cursor_db(c.org), fs::path("/s") / c.name) << c.org;
}

// ensure makes the missing intermediate directories (a and b) as well as scratch, and it can run
// again. When it fails, its context says which step failed: a plain file at the root gives the
// state-dir context, and one at scratch gives the scratch-dir context over at least one deeper
// cause.
TEST_F(StateDir, EnsureCreatesRootAndScratch) {
  const Paths paths{dir_ / "a" / "b"};
  ASSERT_TRUE(paths.ensure().ok());
  EXPECT_TRUE(fs::is_directory(paths.scratch_dir()));
  EXPECT_TRUE(paths.ensure().ok());  // existing directories are fine

  write_file(dir_ / "file", "x");
  const auto root_blocked = Paths{dir_ / "file"}.ensure();
  ASSERT_FALSE(root_blocked.ok());
  EXPECT_EQ(root_blocked.error().message(), "create state dir " + (dir_ / "file").string());

  const Paths other{dir_ / "c"};
  fs::create_directories(other.root);
  write_file(other.scratch_dir(), "x");
  const auto scratch_blocked = other.ensure();
  ASSERT_FALSE(scratch_blocked.ok());
  EXPECT_EQ(scratch_blocked.error().message(), "create scratch dir " + other.scratch_dir().string());
  EXPECT_GE(scratch_blocked.error().chain().size(), 2u);
}

// The org id holds a quote and a newline, so the writer must escape them and the reader must
// restore the exact bytes. The expected text also pins the field order, the two-space indent and
// the missing trailing newline.
TEST_F(StateDir, SaveWritesThePrettyRecordWholeAndLoadReadsItBack) {
  const Paths paths{dir_};
  // A missing record is not an error: load gives success holding an empty optional.
  EXPECT_FALSE(paths.load_connection()->has_value());  // no file: nothing, no error

  Connection connection = sample();
  connection.org_id = "o\"rg\n";
  ASSERT_TRUE(paths.save_connection(connection).ok());
  EXPECT_EQ(read_file(paths.connection_file()),
            "{\n"
            "  \"org_id\": \"o\\\"rg\\n\",\n"
            "  \"collector_id\": \"col-9\",\n"
            "  \"convex_url\": \"https://site.test\",\n"
            "  \"ingest_url\": \"https://ingest.test\",\n"
            "  \"expires_at\": 1700000000123\n"
            "}");
  EXPECT_EQ(paths.load_connection().value(), connection);

  ASSERT_TRUE(paths.save_connection(sample()).ok());  // replaces the old record
  EXPECT_EQ(paths.load_connection().value(), sample());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // save_connection does not create the root, so ensure must come first. After the failure the
  // root still does not exist.
  const Paths missing{dir_ / "absent"};
  const auto failed = missing.save_connection(sample());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "write " + missing.connection_file().string());
  EXPECT_FALSE(fs::exists(missing.root));
}

// A directory at the record's path can be opened but not read as a file, which gives the read
// context.
TEST_F(StateDir, LoadReportsUnreadableAndMalformedRecords) {
  const Paths paths{dir_};
  fs::create_directory(paths.connection_file());
  const auto unreadable = paths.load_connection();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "read " + paths.connection_file().string());
  fs::remove(paths.connection_file());

  // The parse error names the first required field missing in field order; org_id is present, so
  // collector_id is reported.
  write_file(paths.connection_file(), R"({"org_id":"o"})");
  const auto malformed = paths.load_connection();
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().chain_text(),
            "parse " + paths.connection_file().string() + ": missing field `collector_id`");
}

// Only a regular file of at most 1 MiB is read: a FIFO would block the read for ever,
// a link to a device would never end, and a huge file would cost memory for nothing.
TEST_F(StateDir, LoadReadsOnlyASmallRegularFile) {
  // The record path is made a FIFO. Opening one for reading would wait for a writer, so the load
  // has to refuse it by its type.
  const Paths paths{dir_};
  const auto path = paths.connection_file().string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::optional<collector_contracts::error::Result<std::optional<Connection>>> fifo;
  // finishes_within bounds the load in time. The second callback opens the FIFO's write end
  // without blocking and closes it again, which lets a reader blocked in opening it go on.
  ASSERT_TRUE(vantrel_test::finishes_within(
      std::chrono::seconds(10), [&] { fifo.emplace(paths.load_connection()); },
      [&] { ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK)); }));
  ASSERT_FALSE(fifo->ok());
  EXPECT_EQ(fifo->error().chain_text(), "read " + path + ": not a regular file");
  fs::remove(path);

  // A valid record padded with white space, at the cap and one byte above it.
  const std::string record = write_connection(sample());
  // The record plus its padding comes to exactly kMaxConnectionBytes and loads. One more byte is
  // refused, and the message gives the cap as 1048576 bytes, so the limit is inclusive.
  write_file(path, record + std::string(kMaxConnectionBytes - record.size(), ' '));
  ASSERT_TRUE(paths.load_connection().ok());
  write_file(path, record + std::string(kMaxConnectionBytes + 1 - record.size(), ' '));
  auto large = paths.load_connection();
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().chain_text(), "read " + path + ": larger than 1048576 bytes");
  fs::remove(path);

  // The type is judged after following the link, so a link to a device is refused as not a regular
  // file rather than read.
  fs::create_symlink("/dev/zero", path);
  auto device = paths.load_connection();
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().chain_text(), "read " + path + ": not a regular file");
}

// Nobody else may list the state directory or read the record, whatever the umask; a
// state directory made before with wider rights is narrowed.
TEST_F(StateDir, StateIsPrivateToTheUser) {
  // Under umask 022 a plain mkdir would give 0755 and a new file 0644. The expected modes are 0700
  // and 0600, so the rights must be set explicitly and not come from the umask.
  const mode_t old_mask = ::umask(022);
  const Paths fresh{dir_ / "parent" / "state"};
  const Paths existing{dir_ / "existing"};
  fs::create_directories(existing.root);
  // The existing root starts at 0755, and ensure must narrow it to 0700.
  fs::permissions(existing.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // All the steps are done before the umask is restored, and the assertion comes after. This way
  // an early return from ASSERT cannot leave the process with the test's umask.
  const bool made = fresh.ensure().ok() && fresh.save_connection(sample()).ok() && existing.ensure().ok() &&
                    create_private_file(fresh.cursor_db("org-1")).ok();
  ::umask(old_mask);
  ASSERT_TRUE(made);
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission bits together with the setuid, setgid and sticky bits, and drops
    // the file type.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(fresh.root), 0700u);
  EXPECT_EQ(mode(fresh.scratch_dir()), 0700u);
  EXPECT_EQ(mode(fresh.connection_file()), 0600u);
  EXPECT_EQ(mode(fresh.cursor_db("org-1")), 0600u);
  EXPECT_EQ(mode(existing.root), 0700u);
  // A directory made on the way is the user's alone too.
  EXPECT_EQ(mode(dir_ / "parent"), 0700u);

  // An existing file is left as it is.
  write_file(existing.cursor_db("org-1"), "db");
  // On an existing file, create_private_file neither truncates it nor fails; its contents are
  // unchanged.
  ASSERT_TRUE(create_private_file(existing.cursor_db("org-1")).ok());
  EXPECT_EQ(read_file(existing.cursor_db("org-1")), "db");
}

// Only with an effective uid of 0 can a test chown a path to another user, so the tests that need
// that are skipped otherwise.
bool root() { return ::geteuid() == 0; }

// Falls back to the numeric uid when there is no passwd entry. The expected texts are built with
// it, so they match only if refusals name owners the same way.
std::string name_of(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// How a refusal names a directory: "PATH (owner NAME, mode 0775)".
std::string described(const fs::path& path, uid_t owner, mode_t mode) {
  // The modes here are at most 07777, which is four octal digits; "%04o" prints 0700 as "0700" and
  // 01777 as "1777", and eight bytes hold that and the terminator.
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return path.string() + " (owner " + name_of(owner) + ", mode " + octal + ")";
}

// Added to refusals where narrowing cannot help, namely a link or a directory of another user.
// Write-permission refusals give a chmod instead.
constexpr const char* kChooseAnother = "; set VANTREL_STATE_DIR to a directory of yours alone";

// A state directory is used only when it is the user's own, not a link, and nobody else
// can write to it: another user who made it first could have put a record of their own
// in it, naming a listener of theirs that would receive the credential with every batch.
// One of ours that others could only read or enter is closed, and so is one that only
// the user's private group may write. A refused directory gets an error naming it, its
// owner and mode and what to change, and nothing is written anywhere.
class EnsureStateDir : public StateDir {
 protected:
  struct Case {
    const char* name;
    // Builds the situation under state() and target(). It returns false when a chmod or chown
    // fails, which stops the case at an ASSERT.
    std::function<bool()> prepare;
    std::string refused;  // the error's chain above its innermost cause; "" when used
    bool needs_root;      // to make a directory of another user or group
  };

  // The cases that need root, or those that do not.
  std::vector<Case> cases(bool needing_root) {
    // create_directory does nothing on an existing path. chmod then sets the exact mode whatever
    // the umask, and chown with -1 as owner changes only the group.
    const auto make = [](const fs::path& path, mode_t mode, std::optional<gid_t> group = std::nullopt) {
      fs::create_directory(path);
      return ::chmod(path.c_str(), mode) == 0 && (!group || ::chown(path.c_str(), -1, *group) == 0);
    };
    const fs::path state = this->state();
    const fs::path target = this->target();
    const uid_t me = ::geteuid();
    // Every refusal of the state directory starts with this context and the path.
    const std::string refused = "create state dir " + state.string() + ": ";
    // Links are made inside a comma expression because create_symlink returns nothing and throws
    // on failure. A state directory that is a link is refused even when it points to the user's
    // own 0700 directory. A 0755 state directory or a 0750 scratch is used and narrowed.
    std::vector<Case> all = {
        {"fresh", [] { return true; }, "", false},
        {"ours 0700", [=] { return make(state, 0700); }, "", false},
        {"ours 0755", [=] { return make(state, 0755); }, "", false},
        {"ours with its scratch", [=] { return make(state, 0700) && make(state / "scratch", 0750); }, "",
         false},
        {"a link to ours", [=] { return make(target, 0700) && (fs::create_symlink(target, state), true); },
         refused + state.string() + " is a link" + kChooseAnother, false},
        {"another user's", [=] { return make(state, 0700) && ::chown(state.c_str(), 65534, 65534) == 0; },
         refused + described(state, 65534, 0700) + " is not yours" + kChooseAnother, true},
        {"ours, others can write", [=] { return make(state, 0777); },
         refused + described(state, me, 0777) + " is writable by everyone; chmod o-w " + state.string(),
         false},
        {"ours, a shared one", [=] { return make(state, 01777); },
         refused + described(state, me, 01777) + " is writable by everyone; chmod o-w " + state.string(),
         false},
        {"ours, its scratch a link",
         [=] {
           // The same rule applies one level down: a scratch that is a link is refused under its
           // own context, even though the state directory itself passes.
           return make(state, 0700) && make(target, 0700) &&
                  (fs::create_directory_symlink(target, state / "scratch"), true);
         },
         "create scratch dir " + (state / "scratch").string() + ": " + (state / "scratch").string() +
             " is a link" + kChooseAnother,
         false},
    };
    // A 0770 directory is used only when its group is the user's private primary group. The case
    // is added only when the host has such a group.
    if (const auto ours = vantrel_test::private_primary_group()) {
      all.push_back(
          {"ours, writable by our private group", [=] { return make(state, 0770, *ours); }, "", false});
    }
    // It is marked as needing root so that it runs with the other-user case. Its refusal names the
    // group write bit and the chmod that clears it.
    if (const auto shared = vantrel_test::group_of_another_account()) {
      all.push_back(
          {"ours, writable by a group with another account in it", [=] { return make(state, 0770, *shared); },
           refused + described(state, me, 0770) + " is writable by its group; chmod g-w " + state.string(),
           true});
    }
    std::vector<Case> chosen;
    for (const auto& c : all) {
      if (c.needs_root == needing_root) chosen.push_back(c);
    }
    return chosen;
  }

  // Each case first clears state and target, so the cases in one loop never see each other's
  // leftovers. The listing is taken after prepare, so a refusal can be shown to have changed
  // nothing, not even a mode.
  void expect_ensured(const Case& c) {
    SCOPED_TRACE(c.name);
    const fs::path state = this->state();
    fs::remove_all(state);
    fs::remove_all(target());
    ASSERT_TRUE(c.prepare());
    const std::string before = listing(dir_);
    const Paths paths{state};
    const auto ensured = paths.ensure();
    if (c.refused.empty()) {
      ASSERT_TRUE(ensured.ok()) << ensured.error().chain_text();
      // Every directory that is used ends at exactly owner_all, that is 0700. This holds whether
      // it started at 0755 or 0770, or had a 0750 scratch.
      EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
      EXPECT_EQ(fs::status(paths.scratch_dir()).permissions(), fs::perms::owner_all);
      return;
    }
    ASSERT_FALSE(ensured.ok()) << "the directory was used";
    // The full chain is the case's context plus the same innermost cause for every refusal.
    EXPECT_EQ(ensured.error().chain_text(), c.refused + ": not a private directory of this user");
    EXPECT_EQ(listing(dir_), before) << "nothing is made, narrowed or written";
  }

  // Uses lstat, so a link is listed with its own mode and not its target's. The modes are written
  // in decimal, which serves only to compare two listings.
  static std::string listing(const fs::path& dir) {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      out += entry.path().string() + " " + std::to_string(st.st_mode & 07777) + "\n";
    }
    return out;
  }

  fs::path state() const { return dir_ / "state"; }
  fs::path target() const { return dir_ / "target"; }
};

// These run as any user and cover most of the table; the ones that need root are in the next test.
TEST_F(EnsureStateDir, UsesOnlyAStateDirectoryOfTheUsersOwn) {
  for (const auto& c : cases(/*needing_root=*/false)) expect_ensured(c);
}

TEST_F(EnsureStateDir, RefusesAStateDirectoryOfAnotherUser) {
  if (!root()) GTEST_SKIP() << "a directory of another user needs root";
  for (const auto& c : cases(/*needing_root=*/true)) expect_ensured(c);
}

// The state directory in a home as the user's shell and the program leave it. What the
// program makes on the way is the user's alone, whatever the umask; a ~/.config that only
// the user's private group may write (user private groups under umask 002) is used as it
// is; one that a group with others in it may write is refused, naming it and the chmod
// that mends it. Nothing is made inside a directory that is refused.
TEST_F(StateDir, StateDirOfEachHomeLayout) {
  struct Layout {
    const char* name;
    mode_t umask;
    std::function<bool(const fs::path& home)> prepare;
    std::optional<mode_t> config_mode;                         // ~/.config after the state directory was made
    std::function<std::string(const fs::path& home)> refused;  // the chain above its innermost cause
    bool needs_root = false;
  };
  // Makes ~/.config with an exact mode and, optionally, a group. It returns false if a chmod or
  // chown fails.
  const auto config = [](const fs::path& home, mode_t mode, std::optional<gid_t> group = std::nullopt) {
    fs::create_directory(home / ".config");
    return ::chmod((home / ".config").c_str(), mode) == 0 &&
           (!group || ::chown((home / ".config").c_str(), -1, *group) == 0);
  };
  // In a fresh home the program makes ~/.config itself and leaves it at 0700, even under umask
  // 002. An existing ~/.config at 0755 is the parent and not the state directory, so it keeps its
  // mode.
  std::vector<Layout> layouts = {
      {"a fresh home, umask 002", 002, [](const fs::path&) { return true; }, 0700, nullptr},
      {"a fresh home, umask 077", 077, [](const fs::path&) { return true; }, 0700, nullptr},
      {"~/.config 0755", 022, [&](const fs::path& h) { return config(h, 0755); }, 0755, nullptr},
      {"~/.config 0700", 002, [&](const fs::path& h) { return config(h, 0700); }, 0700, nullptr},
  };
  if (const auto ours = vantrel_test::private_primary_group()) {
    layouts.push_back({"~/.config 0775 of the user's private group", 002,
                       [&, g = *ours](const fs::path& h) { return config(h, 0775, g); }, 0775, nullptr});
  } else {
    std::cout << "skipped: the user's primary group has other members here\n";
  }
  // This one needs both a group that holds another account and root to chown to that group.
  if (const auto shared = vantrel_test::group_of_another_account(); shared && root()) {
    layouts.push_back({"~/.config 0775 of a group with another account", 002,
                       [&, g = *shared](const fs::path& h) { return config(h, 0775, g); }, std::nullopt,
                       [](const fs::path& h) {
                         const auto at = h / ".config";
                         return described(at, ::geteuid(), 0775) + " is writable by its group; chmod g-w " +
                                at.string();
                       },
                       true});
  }
  // The home is chowned away, and its mode of 0755 comes from the chmod below, which is why the
  // expected refusal names 0755.
  if (root()) {
    layouts.push_back(
        {"a home of another user's", 002,
         [](const fs::path& h) { return ::chown(h.c_str(), 65534, 65534) == 0; }, std::nullopt,
         [](const fs::path& h) { return described(h, 65534, 0755) + " is not yours" + kChooseAnother; },
         true});
  }
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const Layout& layout = layouts[i];
    SCOPED_TRACE(layout.name);
    const fs::path home = dir_ / ("home-" + std::to_string(i));
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
    ASSERT_TRUE(layout.prepare(home));
    vantrel_test::ScopedEnv env;
    env.set("HOME", home.string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("VANTREL_STATE_DIR");
    const auto paths = Paths::resolve(os_dirs::Platform::Linux);
    ASSERT_TRUE(paths.ok());
    // With both overrides unset, Linux puts the root under HOME/.config.
    ASSERT_EQ(paths->root, home / ".config" / "vantrel");
    // The layout's umask applies only while ensure runs and is restored before any assertion.
    const mode_t old_mask = ::umask(layout.umask);
    const auto ensured = paths->ensure();
    ::umask(old_mask);
    if (layout.refused) {
      EXPECT_FALSE(ensured.ok()) << "the state directory was made";
      // An unexpected success leaves nothing to compare, and calling error() on it would be wrong,
      // so the case moves on.
      if (ensured.ok()) continue;
      EXPECT_EQ(ensured.error().chain_text(), "create state dir " + paths->root.string() + ": " +
                                                  layout.refused(home) +
                                                  ": not a private directory of this user");
      // Nothing is made below a refused directory, not even part of the root.
      EXPECT_FALSE(fs::exists(paths->root)) << "nothing is made below a directory that is refused";
      continue;
    }
    EXPECT_TRUE(ensured.ok()) << ensured.error().chain_text();
    if (!ensured.ok()) continue;
    const auto mode = [](const fs::path& path) {
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(home / ".config"), *layout.config_mode);
    EXPECT_EQ(mode(paths->root), 0700u);
    EXPECT_EQ(mode(paths->scratch_dir()), 0700u);
    EXPECT_EQ(mode(home), 0755u) << "the home is the user's";
  }
}

// An empty root is the working directory, checked as any state directory: one that
// others can write to (a shared, sticky one) is refused and nothing in it is read, since
// a record planted there would bind the credential to a listener of theirs. One of the
// user's own is used with its rights left as they are.
TEST_F(StateDir, AnEmptyRootIsAWorkingDirectoryOfTheUsersOwn) {
  // current_path changes the working directory for the whole process, so the original is saved to
  // be restored.
  const fs::path before = fs::current_path();
  struct Case {
    const char* name;
    mode_t mode;
    const char* refusal;  // what the detail says after the directory, "" when used
  };
  const Case cases[] = {
      {"ours 0755", 0755, ""},
      {"ours 0700", 0700, ""},
      {"shared and sticky", 01777, " is writable by everyone; chmod o-w "},
      {"open to all", 0777, " is writable by everyone; chmod o-w "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cwd = dir_ / c.name;
    fs::create_directory(cwd);
    ::chmod(cwd.c_str(), c.mode);
    // A valid record is placed in every directory, so whether the load succeeds shows whether the
    // directory was read.
    write_file(cwd / "connection.json", write_connection(sample()));
    fs::current_path(cwd);
    const Paths paths{""};
    const auto ensured = paths.open_state_dir();
    const auto loaded = paths.load_connection();
    // The working directory is restored before any ASSERT can return early from the loop.
    fs::current_path(before);
    // An empty refusal text marks a directory that should be used.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(ensured.ok()) << ensured.error().chain_text();
      EXPECT_TRUE(loaded.ok()) << loaded.error().chain_text();
      if (!ensured.ok() || !loaded.ok()) continue;
      EXPECT_EQ(*loaded.value(), sample());
      struct stat st {};
      ASSERT_EQ(::stat(cwd.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << "not narrowed";
      EXPECT_TRUE(fs::is_directory(cwd / "scratch"));
      continue;
    }
    // The same detail is expected from both open_state_dir and load_connection, so reading the
    // record is vetted exactly like opening the directory.
    const std::string detail = described(cwd, ::geteuid(), c.mode) + c.refusal + cwd.string() +
                               ": not a private directory of this user";
    EXPECT_FALSE(ensured.ok()) << "the working directory was used";
    if (!ensured.ok()) {
      // An empty root prints as nothing, so the context reads "create state dir" followed directly
      // by ": ".
      EXPECT_EQ(ensured.error().chain_text(), "create state dir : " + detail);
    }
    EXPECT_FALSE(loaded.ok()) << "nothing is read from it";
    if (!loaded.ok()) {
      EXPECT_EQ(loaded.error().chain_text(), "read connection.json: " + detail);
    }
    // A refused directory does not get a scratch directory either.
    EXPECT_FALSE(fs::exists(cwd / "scratch"));
  }
}

// Whatever stands where the store's file is made is left to SQLite to judge, except a
// link or a file of another user: either would take the store (and its journals) elsewhere.
TEST_F(StateDir, CreatePrivateFileRefusesALink) {
  // A link to an existing file and a dangling link are both refused. Afterwards the target's
  // contents are untouched and the dangling link's target has not been created.
  write_file(dir_ / "target", "theirs");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_symlink(dir_ / "absent", dir_ / "dangling");
  // The expected cause is the system's own text for ELOOP, taken at run time so that it matches
  // the host's wording.
  const std::string loop = std::generic_category().message(ELOOP);
  for (const char* name : {"link", "dangling"}) {
    const auto created = create_private_file(dir_ / name);
    EXPECT_EQ(created.ok() ? "" : created.error().chain_text(),
              "create " + (dir_ / name).string() + ": " + loop)
        << name;
  }
  EXPECT_EQ(read_file(dir_ / "target"), "theirs");
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(StateDir, CreatePrivateFileRefusesAFileOfAnotherUser) {
  if (!root()) GTEST_SKIP() << "a file of another user needs root";
  write_file(dir_ / "other", "other");
  // The file is given to another user, so the ownership check has something to refuse. The file's
  // contents must survive the refusal.
  ASSERT_EQ(::chown((dir_ / "other").c_str(), 65534, 65534), 0);
  const auto created = create_private_file(dir_ / "other");
  EXPECT_EQ(created.ok() ? "" : created.error().chain_text(),
            "create " + (dir_ / "other").string() + ": not a file of this user");
  EXPECT_EQ(read_file(dir_ / "other"), "other");
}

// The reader allows surrounding white space, a negative expiry and repeated unknown fields. It
// refuses a second copy of a known field, a null ingest_url, any non-integer expiry (5.0 and "5"
// included), an expiry one past the largest signed 64-bit value, bytes that are not valid UTF-8,
// and trailing text after the object.
TEST(ConnectionRecord, StrictReader) {
  const std::string base = R"("org_id":"o","collector_id":"c","convex_url":"https://s")";
  struct Case {
    std::string text;
    std::string error;  // "" when the record loads
  };
  const Case cases[] = {
      {"{" + base + R"(,"ingest_url":"https://i","expires_at":5})", ""},
      {"  {" + base + R"(,"expires_at":-5,"extra":null,"extra":1} )" + "\n", ""},
      // The record is one JSON object; an array of its values is not one.
      {R"(["o","c","https://s","",7])", "expected a JSON object"},
      {"", "invalid JSON"},
      {"{" + base + R"(,"expires_at":5} x)", "invalid JSON"},
      {"{" + base + R"(,"expires_at":5,"org_id":"p"})", "duplicate field `org_id`"},
      {"{" + base + R"(,"ingest_url":null,"expires_at":5})",
       "invalid type for `ingest_url`: expected a string"},
      {"{" + base + R"(,"expires_at":null})", "invalid type for `expires_at`: expected an integer"},
      {"{" + base + R"(,"expires_at":5.0})", "invalid type for `expires_at`: expected an integer"},
      {"{" + base + R"(,"expires_at":"5"})", "invalid type for `expires_at`: expected an integer"},
      {"{" + base + R"(,"expires_at":9223372036854775808})", "integer out of range for `expires_at`"},
      {"{" + base + "}", "missing field `expires_at`"},
      {R"({"expires_at":1})", "missing field `org_id`"},
      {"{\"org_id\":\"o\xFF\",\"collector_id\":\"c\",\"convex_url\":\"s\",\"expires_at\":1}",
       "invalid UTF-8"},
      {"7", "expected a JSON object"},
  };
  // Only the top message is compared, not the whole chain, so the cases pin the reader's own
  // wording.
  for (const auto& c : cases) {
    const auto parsed = parse_connection(c.text);
    EXPECT_EQ(parsed.ok() ? "" : parsed.error().message(), c.error) << c.text;
  }
  // ingest_url is optional in the record: when it is absent it loads as an empty string.
  const auto without_ingest = parse_connection("{" + base + R"(,"expires_at":5})");
  ASSERT_TRUE(without_ingest.ok());
  EXPECT_EQ(without_ingest->ingest_url, "");
  EXPECT_EQ(without_ingest->expires_at, 5);
}

// A bound ingest URL is used after its padding is trimmed; the second case's padding mixes ASCII
// and multi-byte characters. A blank one falls back to the built-in default paired with the
// record's site URL, with a trailing slash allowed. An unknown site gives an error that names it.
TEST(ConnectionRecord, SyncIngestUrl) {
  const auto& d = defaults::builtin();
  struct Case {
    std::string ingest_url;
    std::string convex_url;
    std::string expected;  // the URL, or the error text
  };
  const std::string missing =
      "connection is missing an ingest URL for https://other.test/; reconnect to bind "
      "this collector to the correct ingest endpoint";
  const Case cases[] = {
      {"https://bound.test", "https://other.test/", "https://bound.test"},
      {" \t https://bound.test\xE2\x80\x83\n", "https://other.test/", "https://bound.test"},
      {"", std::string(d.production_convex_site_url) + "/", std::string(d.production_ingest_url)},
      {"\xC2\xA0  ", std::string(d.development_convex_site_url), std::string(d.development_ingest_url)},
      {"   ", "https://other.test/", missing},
  };
  for (const auto& c : cases) {
    Connection connection = sample();
    connection.ingest_url = c.ingest_url;
    connection.convex_url = c.convex_url;
    const auto url = connection.sync_ingest_url();
    EXPECT_EQ(url.ok() ? url.value() : url.error().message(), c.expected) << c.ingest_url;
  }
}

// Clearing removes the record but keeps the cursor database. A second clear also succeeds, so an
// absent record is not an error.
TEST_F(StateDir, ClearRemovesOnlyTheRecordAndIsRepeatable) {
  const Paths paths{dir_};
  ASSERT_TRUE(paths.ensure().ok());
  ASSERT_TRUE(paths.save_connection(sample()).ok());
  write_file(paths.cursor_db("org-1"), "db");
  ASSERT_TRUE(paths.clear_connection_only().ok());
  ASSERT_TRUE(paths.clear_connection_only().ok());
  EXPECT_FALSE(fs::exists(paths.connection_file()));
  EXPECT_TRUE(fs::exists(paths.cursor_db("org-1")));

  // A directory with contents at the record's path cannot be removed as a file, so clearing fails
  // with the remove context.
  fs::create_directories(paths.connection_file() / "inside");
  const auto blocked = paths.clear_connection_only();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "remove " + paths.connection_file().string());
}

}  // namespace
}  // namespace collector_embedder::connection
