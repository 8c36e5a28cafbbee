/*
 * Tests how tray menu ids turn into actions. Each test builds a World of fakes around a temporary
 * home, clicks ids through on_menu_event, and then checks what resulted: the engine commands
 * queued on the channel, calls the fakes recorded, the autostart entry on disk, the state bus
 * snapshot and the captured log lines. InlineTasks runs posted work on the clicking thread, so
 * every effect of a click can be checked on the next line, and posted() counts how many clicks
 * went through the task pool.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "vantrel_desktop/commands.hpp"
#include "vantrel_desktop/tray.hpp"

namespace vantrel_desktop::tray {
namespace {

using engine::EngineCommand;
using state::AppState;
using state::SyncStatus;
namespace cerr = collector_contracts::error;
namespace fs = std::filesystem;

// An updater whose install_latest counts every call, failed or not, and returns the fixed message
// as its error while fail is set.
class FakeUpdater final : public ports::Updater {
 public:
  cerr::Result<std::string> update_to_latest() override { return std::string("{}"); }
  cerr::Status<std::string> install_latest() override {
    ++installs;
    if (fail) return std::string("An update is already running.");
    return cerr::Unit{};
  }
  int installs = 0;
  bool fail = false;
};

// The menu's actions over fakes; tasks run at once on the clicking thread.
struct World {
  // Points HOME and XDG_DATA_HOME into the temporary directory and unsets XDG_CONFIG_HOME, so the
  // autostart entry lands at entry(). VANTREL_WEB_URL is unset so only a test that sets it sees
  // one. bin/app must exist because the agent's resolver returns that path and enabling
  // canonicalises it. The default sign-in stores org-1 in the record, so after a sign-in the
  // record reads as connected.
  World() {
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_DATA_HOME", (dir.path() / "data").string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("VANTREL_WEB_URL");
    fs::create_directories(dir.path() / "home");
    testing::write_file(dir.path() / "bin/app", "");
    sign_in.set([this](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
      record.set(testing::connection_for("org-1"));
      return testing::connection_for("org-1");
    });
  }
  // A fresh context per click. The identifier names both the autostart entry and the logs
  // directory under the data home.
  TrayContext context() {
    return TrayContext{bus,    channel.handle, &connector,           &agent, &shell, &opener,
                       &tasks, &updater,       "dev.vantrel.desktop"};
  }
  void click(std::string_view id) { on_menu_event(context(), id); }
  // Pops until the queue is empty, so each call returns only the commands sent since the previous
  // call.
  std::vector<EngineCommand> sent() {
    std::vector<EngineCommand> out;
    while (auto command = channel.receiver.try_pop()) out.push_back(*command);
    return out;
  }
  fs::path entry() const { return dir.path() / "home/.config/autostart/dev.vantrel.desktop.desktop"; }

  testing::TempDir dir;
  testing::ScopedEnv env;
  testing::LogCapture logs;
  testing::FakeConnectionRecord record;
  testing::FakeKeychain keychain;
  testing::FakeSignIn sign_in;
  testing::FakeOpener opener;
  testing::FakeShell shell;
  testing::InlineTasks tasks;
  FakeUpdater updater;
  state::AppStateBus bus;
  // Members are built in declaration order, and the connector holds the record, keychain and
  // sign-in declared above it; moving it higher would hand it members that are not yet built.
  connector::Connector connector{record, keychain, sign_in};
  launch_agent::LaunchAgent agent{"dev.vantrel.desktop", launch_agent::Platform::Linux, [this] {
                                    return cerr::Result<fs::path, error::IoError>(dir.path() / "bin/app");
                                  }};
  engine::Channel channel = engine::channel();
};

// Ids match exactly: "Quit" and "" both fall through to a DEBUG line carrying the id in menu_id.
// None of these clicks posts a task.
TEST(TrayActions, QuitOpenWindowAndUnknownIds) {
  World w;
  w.click("quit");
  EXPECT_EQ(w.shell.exits_, std::vector<int>{0});
  w.click("open_window");
  EXPECT_EQ(w.shell.shows_.load(), 1);
  w.click("Quit");
  w.click("");
  EXPECT_EQ(w.shell.exits_.size(), 1U);
  EXPECT_EQ(w.logs.messages(),
            (std::vector<std::string>{"DEBUG unhandled menu event", "DEBUG unhandled menu event"}));
  EXPECT_EQ(w.logs.lines()[0].fields["menu_id"], "Quit");
  EXPECT_EQ(w.logs.lines()[0].target, "vantrel_desktop_lib::tray");
  EXPECT_EQ(w.tasks.posted(), 0);
}

// With a stored connection, sync sends SyncNow. Both of the first two clicks go through the pool,
// which gives posted() == 2.
TEST(TrayActions, SyncAndPause) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  w.click("action_sync");
  EXPECT_EQ(w.sent(), std::vector<EngineCommand>{EngineCommand::SyncNow});
  // Paused: the row starts syncing, through the connection check.
  w.click("action_pause");
  EXPECT_EQ(w.sent(), std::vector<EngineCommand>{EngineCommand::StartSyncing});
  EXPECT_EQ(w.tasks.posted(), 2);
  // Any other status pauses at once, without a task, an error included.
  for (const auto& status : {SyncStatus::watching(), SyncStatus::error("no credential - sign in again")}) {
    w.bus.modify([&](AppState& s) { s.sync = status; });
    w.click("action_pause");
    EXPECT_EQ(w.sent(), std::vector<EngineCommand>{EngineCommand::Pause});
  }
  EXPECT_EQ(w.tasks.posted(), 2);
  EXPECT_TRUE(w.logs.lines().empty());
}

// With no stored connection, sync calls sign-in once and then sends SyncNow. When sign-in fails,
// nothing is sent and the failure is logged at ERROR with the sign-in's message.
TEST(TrayActions, WithoutAConnectionSyncSignsInFirst) {
  World w;
  w.click("action_sync");
  EXPECT_EQ(w.sign_in.calls().size(), 1U);
  EXPECT_EQ(w.sent(), std::vector<EngineCommand>{EngineCommand::SyncNow});

  World failing;
  failing.sign_in.set([](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
    return cerr::Error("login timed out after 300s");
  });
  failing.click("action_sync");
  EXPECT_TRUE(failing.sent().empty());
  auto line = failing.logs.find("tray connect failed");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "ERROR");
  EXPECT_EQ(line->fields["error"], "login timed out after 300s");
}

TEST(TrayActions, AnEngineThatIsGone) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  w.bus.modify([](AppState& s) { s.sync = SyncStatus::watching(); });
  { auto receiver = std::move(w.channel.receiver); }
  w.click("action_pause");
  w.click("action_sync");
  EXPECT_EQ(w.logs.messages(), (std::vector<std::string>{"WARN engine gone; ignoring menu command",
                                                         "WARN engine gone; ignoring tray command"}));
}

// Reconnect signs in even when already connected; the first succeeds and logs INFO connected. The
// first update click succeeds silently, while installs counts both attempts.
TEST(TrayActions, ReconnectAndUpdateLogTheirFailures) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  w.click("action_reconnect");
  EXPECT_EQ(w.sign_in.calls().size(), 1U);  // forced, although connected
  w.sign_in.set([](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
    return cerr::Error("no").context("login rejected: no");
  });
  w.click("action_reconnect");
  w.click("action_update");
  w.updater.fail = true;
  w.click("action_update");
  EXPECT_EQ(w.updater.installs, 2);
  EXPECT_EQ(w.logs.messages(), (std::vector<std::string>{"INFO connected", "ERROR tray reconnect failed",
                                                         "ERROR tray update failed"}));
  // The error field joins the context and its cause with ": ": "login rejected: no" + ": " + "no".
  EXPECT_EQ(w.logs.lines()[1].fields["error"], "login rejected: no: no");
  EXPECT_EQ(w.logs.lines()[2].fields["error"], "An update is already running.");
}

// The toggle reads the disk, not the bus, to pick its target. Once the file is gone the disk says
// off, so the click enables again even though the bus still showed on.
TEST(TrayActions, TheToggleTakesItsGoalFromTheDisk) {
  World w;
  w.click("toggle_autostart");
  EXPECT_TRUE(fs::exists(w.entry()));
  EXPECT_TRUE(w.bus.snapshot().autostart);
  // Removed behind the application's back while the check mark shows it on: a click
  // turns it on again.
  fs::remove(w.entry());
  w.click("toggle_autostart");
  EXPECT_TRUE(fs::exists(w.entry()));
  EXPECT_TRUE(w.bus.snapshot().autostart);
  w.click("toggle_autostart");
  EXPECT_FALSE(fs::exists(w.entry()));
  EXPECT_FALSE(w.bus.snapshot().autostart);
  EXPECT_EQ(w.logs.messages(), (std::vector<std::string>{"INFO autostart toggled", "INFO autostart toggled",
                                                         "INFO autostart toggled"}));
  EXPECT_EQ(w.logs.lines()[2].fields["enabled"], "false");
}

TEST(TrayActions, ToggleFailures) {
  World w;
  // A directory at the entry path reads as enabled, so the target is false. Removing it fails, and
  // the refresh after the attempt publishes true again.
  fs::create_directories(w.entry());  // a directory cannot be removed as the entry
  w.click("toggle_autostart");
  auto failed = w.logs.find("autostart: toggle failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->fields["error"], "remove autostart entry: Is a directory (os error 21)");
  EXPECT_EQ(failed->fields["target"], "false");
  EXPECT_TRUE(w.bus.snapshot().autostart);  // the refresh shows what the disk says

  World homeless;
  // Without HOME the state cannot be read, so the toggle is not attempted, and the refresh after
  // it fails the same way, giving two ERROR lines.
  homeless.env.unset("HOME");
  homeless.click("toggle_autostart");
  EXPECT_EQ(homeless.logs.messages(),
            (std::vector<std::string>{"ERROR autostart: failed to read state before toggle",
                                      "ERROR autostart: failed to read state"}));
}

// The dashboard URL reaches the opener as set, surrounding spaces included. The logs directory is
// data home / identifier / logs.
TEST(TrayActions, DashboardAndLogs) {
  World w;
  w.env.set("VANTREL_WEB_URL", " https://staging.example/app ");
  w.click("open_dashboard");
  w.click("open_logs");
  const auto logs_dir = w.dir.path() / "data/dev.vantrel.desktop/logs";
  EXPECT_TRUE(fs::is_directory(logs_dir));  // made before it is opened
  EXPECT_EQ(w.opener.opened(),
            (std::vector<std::string>{" https://staging.example/app ", logs_dir.string()}));
  // While the opener fails, both actions log at ERROR and nothing is retried.
  w.opener.fail(true);
  w.click("open_dashboard");
  w.click("open_logs");
  EXPECT_EQ(w.logs.messages(),
            (std::vector<std::string>{"ERROR failed to open dashboard", "ERROR failed to open logs"}));
  // The outermost message only; the cause stays out of the field.
  for (const auto* message : {"failed to open dashboard", "failed to open logs"}) {
    auto line = w.logs.find(message);
    ASSERT_TRUE(line.has_value()) << message;
    EXPECT_EQ(line->fields["error"], "start xdg-open") << message;
  }

  // A data directory whose bytes are not UTF-8 is opened as it is.
  World raw;
  // The 0xFF byte is kept in the path handed to the opener.
  raw.env.set("XDG_DATA_HOME", (raw.dir.path() / "d\xFF").string());
  raw.click("open_logs");
  EXPECT_EQ(raw.opener.opened(),
            std::vector<std::string>{(raw.dir.path() / "d\xFF/dev.vantrel.desktop/logs").string()});

  World broken;
  // With XDG_DATA_HOME naming a regular file, the logs directory cannot be made under it, so the
  // failure is logged and the opener is never called.
  testing::write_file(broken.dir.path() / "file", "");
  broken.env.set("XDG_DATA_HOME", (broken.dir.path() / "file").string());
  broken.click("open_logs");
  EXPECT_EQ(broken.logs.messages(), std::vector<std::string>{"ERROR failed to resolve logs dir"});
  EXPECT_TRUE(broken.opener.opened().empty());
}

}  // namespace
}  // namespace vantrel_desktop::tray
