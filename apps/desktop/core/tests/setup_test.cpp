/*
 * Drives setup::run against a recording shell and fake ports to pin the order of the startup steps
 * and how each fatal step fails. World builds one isolated environment per test: home and data
 * directories under a temporary directory, a fake for each engine dependency, and a logging hook
 * that notes how many shell steps had run when logging was set up. RecordingShell appends a label
 * for each call and can be told to fail the menu or tray step, or to hold on to the state bus.
 * RecordingHandles receives the check marks that the background refresh writes.
 */
#include "vantrel_desktop/setup.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace vantrel_desktop::setup {
namespace {

namespace cerr = collector_contracts::error;
namespace fs = std::filesystem;
using state::AppState;

// The check marks the refresh set, shared with it: a refresh left running when a setup
// fails may still write them after the test's world is gone.
struct RecordingHandles final : public menu::MenuHandles {
  cerr::Status<> set_text(menu::Handle, std::string_view) override { return cerr::Unit{}; }
  cerr::Status<> set_checked(menu::Handle, bool checked) override {
    // The refresh writes from its own thread while the test reads checks, so both sides take this
    // lock.
    const std::lock_guard lock(mutex);
    checks.push_back(checked);
    return cerr::Unit{};
  }
  cerr::Status<> set_enabled(menu::Handle, bool) override { return cerr::Unit{}; }

  std::mutex mutex;
  std::vector<bool> checks;
};

// Records the steps in the order they come, with what the state held at each.
class RecordingShell final : public SetupShell {
 public:
  void set_accessory_policy() override { steps.push_back("accessory policy"); }
  // Keeps a handle on the bus when asked to, as the real shell's update guard does.
  void register_update_guard(const state::AppStateBus& bus) override {
    steps.push_back("update guard");
    if (keep_bus) kept_bus.emplace(bus);
  }
  cerr::Result<std::shared_ptr<menu::MenuHandles>, std::string> build_menu(
      std::span<const menu::Row> rows) override {
    // The row count is part of the label, so tests can check that the menu had 16 rows.
    steps.push_back("menu of " + std::to_string(rows.size()));
    if (menu_error) return *menu_error;
    // Each built menu shares the one RecordingHandles, so the test can still read its checks after
    // run returns.
    return std::shared_ptr<menu::MenuHandles>(handles);
  }
  cerr::Status<std::string> create_tray(const tray_icon::Image& image) override {
    // The label records the decoded image size, which is 256x256 for the embedded icon.
    steps.push_back("tray " + std::to_string(image.width) + "x" + std::to_string(image.height));
    if (tray_error) return *tray_error;
    return cerr::Unit{};
  }
  void show_main_window() override { steps.push_back("show window"); }

  std::vector<std::string> steps;
  std::optional<std::string> menu_error;
  std::optional<std::string> tray_error;
  bool keep_bus = false;
  std::optional<state::AppStateBus> kept_bus;
  std::shared_ptr<RecordingHandles> handles = std::make_shared<RecordingHandles>();
};

struct World {
  World() {
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_DATA_HOME", (dir.path() / "data").string());
    // With XDG_CONFIG_HOME removed, the autostart entry is looked up under HOME's .config, where
    // the first-run test writes it.
    env.unset("XDG_CONFIG_HOME");
  }
  SetupDeps deps() {
    return SetupDeps{"dev.vantrel.desktop",
                     engine::Deps{&record, &keychain, &sources, &driver, &clock, &random},
                     &keychain,
                     &sign_in,
                     &agent,
                     png.empty() ? tray_icon::embedded_png() : std::span<const std::uint8_t>(png),
                     [this](std::string_view) {
                       // The step count is recorded when this hook runs, so a test can check that
                       // logging came before any shell step; 99 stays if the hook never ran.
                       steps_at_logging = shell.steps.size();
                       return logs.ring();
                     }};
  }
  cerr::Result<std::unique_ptr<Running>, error::DesktopError> run() { return setup::run(shell, deps()); }

  testing::TempDir dir;
  testing::ScopedEnv env;
  testing::LogCapture logs{"info"};
  testing::FakeConnectionRecord record;
  testing::FakeKeychain keychain;
  testing::FakeSources sources;
  testing::FakeCycleDriver driver;
  testing::FakeClock clock;
  testing::ScriptedRandom random;
  testing::FakeSignIn sign_in;
  tray::launch_agent::LaunchAgent agent{"dev.vantrel.desktop", tray::launch_agent::Platform::Linux};
  RecordingShell shell;
  std::vector<std::uint8_t> png;
  std::size_t steps_at_logging = 99;
};

TEST(Setup, StepsInOrderOnAFirstRun) {
  World w;
  // An existing autostart entry makes the launch-agent flag true, and the first check mark that
  // the refresh sets shows it.
  testing::write_file(w.dir.path() / "home/.config/autostart/dev.vantrel.desktop.desktop", "");
  auto running = w.run();
  ASSERT_TRUE(running.ok()) << running.error().display();
  EXPECT_EQ(w.steps_at_logging, 0U);  // logging comes first
  EXPECT_EQ(w.shell.steps, (std::vector<std::string>{"accessory policy", "update guard", "menu of 16",
                                                     "tray 256x256", "show window"}));
  // Setup creates a data directory named after the identifier under XDG_DATA_HOME.
  EXPECT_TRUE(fs::is_directory(w.dir.path() / "data/dev.vantrel.desktop"));
  // The flag was published before the refresh started: its first pass shows it.
  ASSERT_TRUE(testing::eventually([&] {
    const std::lock_guard lock(w.shell.handles->mutex);
    return !w.shell.handles->checks.empty();
  }));
  {
    const std::lock_guard lock(w.shell.handles->mutex);
    EXPECT_TRUE(w.shell.handles->checks.front());
  }
  EXPECT_EQ(w.logs.messages().back(), "INFO vantrel desktop tray initialised");
  running.value().reset();  // everything it started ends
}

TEST(Setup, ASavedConnectionKeepsTheWindowHidden) {
  World w;
  // With a saved connection, run skips showing the window, so the tray is the last step.
  w.record.set(testing::connection_for("org-1"));
  auto running = w.run();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(w.shell.steps.back(), "tray 256x256");
}

TEST(Setup, WithoutHomeTheAutostartStateIsOnlyWarnedAbout) {
  World w;
  // Without HOME the autostart state cannot be read, yet setup still succeeds; the warning is
  // logged and also kept as the first entry in the running ring.
  w.env.unset("HOME");
  auto running = w.run();
  ASSERT_TRUE(running.ok());
  auto line = w.logs.find("failed to read autostart state");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "WARN");
  EXPECT_EQ(line->target, "vantrel_desktop_lib");
  EXPECT_EQ(line->fields["error"], "could not resolve $HOME");
  EXPECT_EQ((*running)->ring.recent()[0].message, "failed to read autostart state");
}

TEST(Setup, FatalSteps) {
  {
    World w;
    // A plain file where the data directory goes fails the run right after the accessory policy,
    // before the update guard.
    testing::write_file(w.dir.path() / "data", "a file where the directory goes");
    const auto failed = w.run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "Not a directory (os error 20)");
    EXPECT_EQ(w.shell.steps, std::vector<std::string>{"accessory policy"});
  }
  {
    World w;
    // The shell's menu error is displayed as it was returned.
    w.shell.menu_error = "cannot create menu item";
    const auto failed = w.run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "cannot create menu item");
  }
  {
    World w;
    // Three bytes are not a valid PNG, so decoding fails with a prefixed message after the menu
    // step and before the tray step.
    w.png = {1, 2, 3};
    const auto failed = w.run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display().rfind("decode tray icon: ", 0), 0U);
    EXPECT_EQ(w.shell.steps.back(), "menu of 16");  // no tray without its image
  }
  {
    // While the shell holds the bus, the refresh cannot end: the failed step still
    // returns, with the engine stopped, rather than waiting for it.
    World w;
    w.shell.keep_bus = true;
    w.shell.tray_error = "create tray icon directory: no private place";
    const auto failed = w.run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "create tray icon directory: no private place");
  }
}

}  // namespace
}  // namespace vantrel_desktop::setup
