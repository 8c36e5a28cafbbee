/*
 * Tests the login-start entry that LaunchAgent writes: a desktop file under the XDG autostart
 * directory on Linux and a LaunchAgents property list on macOS. It also covers current_exe and
 * refresh_autostart, which publishes the on-disk state to the bus. Each LaunchAtLogin test runs
 * with HOME in a temporary directory, and fixed_exe injects the executable path. exec_as_launched
 * reads the written entry back the way a desktop would, so a test can check that the exact path
 * survives escaping.
 */
#include "vantrel_desktop/tray.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes.hpp"

namespace vantrel_desktop::tray::launch_agent {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
namespace cerr = collector_contracts::error;

constexpr const char* kIdentifier = "dev.vantrel.desktop";

// The path is captured by value, so every call of the resolver yields the same path.
ExeResolver fixed_exe(fs::path path) {
  return [path] { return cerr::Result<fs::path, error::IoError>(path); };
}

// The Exec value as a desktop environment reads it: the key file's string rules
// (GLib's own reader), then the field codes ("%%" is "%"), then the quoting (GLib's
// shell parser). The first argument comes back.
std::string exec_as_launched(const fs::path& entry) {
  // Any GLib step that fails sets error and stops the steps after it. out stays empty unless
  // exactly one argument parses, so a bad entry shows up as an empty string in the comparison.
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  std::string out;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    if (exec != nullptr) {
      std::string expanded;
      for (const char* p = exec; *p != '\0'; ++p) {
        // Collapses "%%" to "%" and keeps any other "%": "100%%" becomes "100%", and "%%%%"
        // becomes "%%".
        if (*p == '%' && p[1] == '%') ++p;
        expanded += *p;
      }
      g_free(exec);
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) {
        // A single argument is required; a path split at an unquoted space gives two and leaves
        // out empty.
        if (argc == 1) out = argv[0];
        g_strfreev(argv);
      }
    }
  }
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_key_file_free(file);
  return out;
}

class LaunchAtLogin : public ::testing::Test {
 protected:
  // With XDG_CONFIG_HOME unset, the entry goes under HOME/.config, which is what entry() names.
  void SetUp() override {
    env_.set("HOME", (dir_.path() / "home").string());
    env_.unset("XDG_CONFIG_HOME");
    fs::create_directories(dir_.path() / "home");
  }
  // An executable at a path of the test's choosing.
  fs::path make_exe(const std::string& name) {
    // The file must exist for canonicalisation to succeed; its contents are never run.
    const auto path = dir_.path() / "bin" / name;
    write_file(path, "#!/bin/sh\n");
    return path;
  }
  fs::path entry() const { return dir_.path() / "home/.config/autostart/dev.vantrel.desktop.desktop"; }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(LaunchAtLogin, EnableWritesAValidEntryWhoseExecRoundTrips) {
  // The name holds $, quotes, %, a backquote, an apostrophe and a backslash, each of which needs
  // escaping at one of the key-file, field-code or shell layers.
  const auto exe = make_exe("Vantrel $HOME \"x\" 100% `y` it's a\\b");
  const LaunchAgent agent(kIdentifier, Platform::Linux, fixed_exe(exe));
  ASSERT_EQ(agent.is_enabled().value(), false);
  ASSERT_TRUE(agent.enable().ok());
  EXPECT_EQ(agent.is_enabled().value(), true);
  EXPECT_EQ(read_file(entry()), "[Desktop Entry]\nType=Application\nName=Vantrel Desktop\nExec=" +
                                    desktop_exec_value(exe.string()) +
                                    "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Exactly one file remains in the directory, so no temporary file is left beside the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(exec_as_launched(entry()), exe.string());
  // Passes only if the desktop-file-validate tool is installed and accepts the file.
  const std::string validate = "desktop-file-validate '" + entry().string() + "' 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0);
}

// Whatever stands where a temporary file of a fixed name would go is left alone: the
// write neither blocks on a FIFO nor goes through a link.
TEST_F(LaunchAtLogin, EnableIgnoresWhatStandsBesideTheEntry) {
  const auto exe = make_exe("app");
  const LaunchAgent agent(kIdentifier, Platform::Linux, fixed_exe(exe));
  // A lambda per row, so that a failed ASSERT ends its row only.
  const auto check = [&](const bool fifo) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    // Each row starts from an empty config tree.
    fs::remove_all(dir_.path() / "home/.config");
    const auto beside = fs::path(entry().string() + ".tmp");
    const auto elsewhere = dir_.path() / "elsewhere";
    write_file(elsewhere, "keep");
    fs::create_directories(beside.parent_path());
    if (fifo) {
      testing::make_fifo(beside);
    } else {
      fs::create_symlink(elsewhere, beside);
    }
    std::optional<cerr::Status<error::DesktopError>> enabled;
    ASSERT_TRUE(testing::returns_without_blocking(beside, [&] { enabled.emplace(agent.enable()); }));
    ASSERT_TRUE(enabled->ok()) << enabled->error().display();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry())));
    EXPECT_EQ(exec_as_launched(entry()), exe.string());
    EXPECT_EQ(read_file(elsewhere), "keep");
    EXPECT_EQ(fs::symlink_status(beside).type(), fifo ? fs::file_type::fifo : fs::file_type::symlink);
    // Two files remain: the new entry and the untouched object that stood beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 2);
  };
  for (const bool fifo : {true, false}) check(fifo);
}

TEST_F(LaunchAtLogin, TheExecutablePathIsMadeCanonical) {
  const auto exe = make_exe("real");
  fs::create_directory_symlink(exe.parent_path(), dir_.path() / "linked");
  // A symlinked directory and a ".." in the path both resolve to the real file.
  const LaunchAgent agent(kIdentifier, Platform::Linux, fixed_exe(dir_.path() / "linked/../linked/real"));
  ASSERT_TRUE(agent.enable().ok());
  EXPECT_EQ(exec_as_launched(entry()), exe.string());
}

TEST_F(LaunchAtLogin, WhereTheEntryGoes) {
  const LaunchAgent agent(kIdentifier, Platform::Linux);
  EXPECT_EQ(agent.file_path().value(), entry());
  env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  EXPECT_EQ(agent.file_path().value(), dir_.path() / "config/autostart/dev.vantrel.desktop.desktop");
  // A relative XDG_CONFIG_HOME falls back to HOME/.config, just like an unset one.
  env_.set("XDG_CONFIG_HOME", "relative/config");  // ignored, as the XDG rules say
  EXPECT_EQ(agent.file_path().value(), entry());
  const LaunchAgent mac(kIdentifier, Platform::MacOS);
  EXPECT_EQ(mac.file_path().value(), dir_.path() / "home/Library/LaunchAgents/dev.vantrel.desktop.plist");
}

TEST_F(LaunchAtLogin, WithoutAHomeEveryOperationFails) {
  const LaunchAgent agent(kIdentifier, Platform::Linux, fixed_exe(make_exe("app")));
  // An unset HOME and an empty HOME give the same error for all three operations.
  for (const bool empty : {false, true}) {
    if (empty) {
      env_.set("HOME", "");
    } else {
      env_.unset("HOME");
    }
    ASSERT_FALSE(agent.is_enabled().ok());
    EXPECT_EQ(agent.is_enabled().error().display(), "could not resolve $HOME");
    EXPECT_EQ(agent.enable().error().display(), "could not resolve $HOME");
    EXPECT_EQ(agent.disable().error().display(), "could not resolve $HOME");
  }
}

TEST_F(LaunchAtLogin, DisableRemovesTheEntryAndToleratesItsAbsence) {
  const LaunchAgent agent(kIdentifier, Platform::Linux, fixed_exe(make_exe("app")));
  // Disabling with no entry succeeds without creating the autostart directory.
  EXPECT_TRUE(agent.disable().ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "home/.config/autostart"));  // nothing touched
  ASSERT_TRUE(agent.enable().ok());
  ASSERT_TRUE(agent.disable().ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(agent.is_enabled().value());
}

TEST_F(LaunchAtLogin, ADirectoryAtThePathCountsAsEnabledAndCannotBeRemoved) {
  const LaunchAgent agent(kIdentifier, Platform::Linux, fixed_exe(make_exe("app")));
  // A directory at the entry path counts as enabled, and removing it fails with errno 21, so it
  // stays enabled.
  fs::create_directories(entry());
  EXPECT_TRUE(agent.is_enabled().value());
  EXPECT_EQ(agent.disable().error().display(), "remove autostart entry: Is a directory (os error 21)");
  EXPECT_TRUE(agent.is_enabled().value());
  // A broken link does not count.
  fs::remove(entry());
  // A link whose target does not exist counts as not enabled.
  fs::create_symlink(dir_.path() / "nowhere", entry());
  EXPECT_FALSE(agent.is_enabled().value());
}

TEST_F(LaunchAtLogin, UnusableExecutablePathsAreRefused) {
  struct Case {
    std::string name;
    ExeResolver exe;
    std::string error;
  };
  // A line break could start a new key such as Exec in the desktop file. Every failure is reported
  // before the entry is written.
  const Case cases[] = {
      {"not UTF-8", fixed_exe(make_exe("app\xFF")), "executable path is not valid UTF-8"},
      {"a line break", fixed_exe(make_exe("app\nExec=/bin/evil")),
       "executable path holds a control character"},
      {"a tab", fixed_exe(make_exe("app\t")), "executable path holds a control character"},
      {"unresolvable",
       [] { return cerr::Result<fs::path, error::IoError>(error::IoError::from_errno(EACCES)); },
       "resolve current exe: Permission denied (os error 13)"},
      {"missing", fixed_exe(dir_.path() / "bin/none"),
       "canonicalize exe path: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "home/.config");
    const LaunchAgent agent(kIdentifier, Platform::Linux, c.exe);
    const auto enabled = agent.enable();
    ASSERT_FALSE(enabled.ok());
    EXPECT_EQ(enabled.error().display(), c.error);
    // The autostart directory is created before the executable is checked, and a failure leaves it
    // behind.
    EXPECT_TRUE(fs::is_directory(dir_.path() / "home/.config/autostart"));  // made first, left behind
    EXPECT_FALSE(fs::exists(entry()));
  }
}

TEST_F(LaunchAtLogin, TheMacOsFormIsTheLaunchAgentPropertyList) {
  const auto exe = make_exe("A&B <C>");
  // In the label and the path, &, < and > are XML-escaped, while the file name keeps the
  // identifier unescaped.
  const LaunchAgent agent("dev.vantrel&<x>", Platform::MacOS, fixed_exe(exe));
  ASSERT_TRUE(agent.enable().ok());
  const auto plist = dir_.path() / "home/Library/LaunchAgents/dev.vantrel&<x>.plist";
  EXPECT_EQ(read_file(plist),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>dev.vantrel&amp;&lt;x&gt;</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>" +
                (dir_.path() / "bin").string() +
                "/A&amp;B &lt;C&gt;</string>\n"
                "    </array>\n"
                "    <key>RunAtLoad</key>\n"
                "    <true/>\n"
                "    <key>ProcessType</key>\n"
                "    <string>Interactive</string>\n"
                "    <key>AssociatedBundleIdentifiers</key>\n"
                "    <array>\n"
                "        <string>dev.vantrel&amp;&lt;x&gt;</string>\n"
                "    </array>\n"
                "</dict>\n"
                "</plist>\n");
  EXPECT_TRUE(agent.is_enabled().value());
}

// The file name comes from this test binary's own name.
TEST(CurrentExe, IsThisTestProgram) {
  const auto exe = current_exe();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->filename(), "vantrel_desktop_tests");
}

TEST(RefreshAutostart, PublishesTheStateOnDiskOrLogsTheFailure) {
  const TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.unset("XDG_CONFIG_HOME");
  LogCapture logs;
  const state::AppStateBus bus;
  const LaunchAgent agent(kIdentifier, Platform::Linux);
  // Each refresh is one modify, and each modify raises the version by 2 even when no value
  // changes, so one refresh takes it from 0 to 2.
  refresh_autostart(bus, agent);
  EXPECT_EQ(bus.version(), 2U);  // published even though nothing changed
  EXPECT_FALSE(bus.snapshot().autostart);
  // An empty file at the entry path is enough to count as enabled.
  write_file(dir.path() / ".config/autostart/dev.vantrel.desktop.desktop", "");
  refresh_autostart(bus, agent);
  EXPECT_TRUE(bus.snapshot().autostart);

  env.unset("HOME");
  // A failed read publishes nothing: autostart keeps true and the version stays at 4 after three
  // refreshes.
  refresh_autostart(bus, agent);
  EXPECT_TRUE(bus.snapshot().autostart);
  EXPECT_EQ(bus.version(), 4U);
  auto line = logs.find("autostart: failed to read state");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "ERROR");
  EXPECT_EQ(line->target, "vantrel_desktop_lib::tray");
  EXPECT_EQ(line->fields["error"], "could not resolve $HOME");
}

}  // namespace
}  // namespace vantrel_desktop::tray::launch_agent
