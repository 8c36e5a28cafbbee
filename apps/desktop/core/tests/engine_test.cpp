/*
 * Tests the engine loop on its own thread, and settings loading and saving. EngineLoopTest wires
 * the engine to fakes, a fake clock and a real settings file. The driver records the fake-clock
 * time each cycle starts, so a test waits for the loop to sleep until a 300-second grid point and
 * then advances the clock. hold_next_cycle and release block a cycle so commands can arrive
 * mid-cycle. The cases cover first start and relaunch, catching up after a long cycle, when
 * settings are written, command order, the end of the loop once the last handle goes, and the coin
 * that breaks a tie between a command and a due tick. Free tests cover the system coin and
 * unreadable, oversized, unsaveable settings files.
 */
#include "vantrel_desktop/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes.hpp"

namespace vantrel_desktop::engine {
namespace {

using namespace std::chrono_literals;
using state::AppStateBus;
using state::SyncStatus;
using testing::FakeClock;
using testing::FakeConnectionRecord;
using testing::FakeCycleDriver;
using testing::FakeKeychain;
using testing::FakeSources;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::ScriptedRandom;
using testing::TempDir;
namespace sync = collector_embedder::sync;

// The exact file text after a clean cycle with syncing on: two-space indent and no trailing
// newline.
constexpr const char* kCleanFile = "{\n  \"syncing\": true,\n  \"backfilled\": true\n}";

// The engine on its thread over fakes and a fake clock; the settings file is real.
class EngineLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (dir_.path() / "home").string());
    record_.set(testing::connection_for("org-1"));
    keychain_.put("org-1", "secret-1");
    sources_.set(5, 7);
    // Every cycle notes when it started, on the fake clock.
    driver_.set([this](const sync::SyncRequest&) -> collector_contracts::error::Result<sync::CycleReport> {
      // cycle_times_ is written on the engine thread and read on the test thread, so both sides
      // take mutex_.
      const std::lock_guard lock(mutex_);
      cycle_times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.elapsed()));
      return sync::CycleReport{};
    });
  }
  // Resetting drops the handle so the loop can end and its thread is joined before the fakes it
  // uses go.
  void TearDown() override { engine_.reset(); }
  void coin_case(bool tick_first);

  // The first field is syncing and the second backfilled, as kCleanFile shows for {true, true}.
  void write_settings(bool syncing, bool backfilled) { ASSERT_TRUE(file_.save({syncing, backfilled}).ok()); }
  void start() {
    const Deps deps{&record_, &keychain_, &sources_, &driver_, &clock_, &random_};
    engine_.emplace(engine::start(bus_, file_, deps));
  }
  const EngineHandle& handle() { return engine_->handle; }
  std::string settings_text() { return testing::read_file(file_.path()); }
  std::vector<std::chrono::seconds> cycle_times() {
    const std::lock_guard lock(mutex_);
    return cycle_times_;
  }
  // Blocks the next cycle until released.
  void hold_next_cycle() {
    // The cycle sets held_ and waits; released_ is never cleared, so once released every later
    // cycle on this driver passes straight through.
    driver_.set([this](const sync::SyncRequest&) -> collector_contracts::error::Result<sync::CycleReport> {
      std::unique_lock lock(mutex_);
      cycle_times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.elapsed()));
      held_ = true;
      released_cv_.wait(lock, [&] { return released_; });
      return sync::CycleReport{};
    });
  }
  // Commands are sent only once a cycle is known to be under way.
  bool wait_held() {
    return testing::eventually([&] {
      const std::lock_guard lock(mutex_);
      return held_;
    });
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

  TempDir dir_;
  ScopedEnv env_;
  LogCapture logs_;
  FakeConnectionRecord record_;
  FakeKeychain keychain_;
  FakeSources sources_;
  FakeCycleDriver driver_;
  FakeClock clock_;
  ScriptedRandom random_;
  AppStateBus bus_;
  settings::SettingsFile file_{dir_.path() / "settings.json"};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::chrono::seconds> cycle_times_;
  // Declared last, so it is destroyed first, before the fakes and bus its thread uses.
  std::optional<Started> engine_;
};

TEST_F(EngineLoopTest, FirstStartFillsTheStateAndWritesNothing) {
  start();
  // Reaching the sleep until 300s shows the start-up work is done.
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  const auto state = bus_.snapshot();
  EXPECT_EQ(state.sync, SyncStatus::paused());
  EXPECT_EQ(state.org_id, "org-1");
  EXPECT_EQ(state.claude_code_files, 5U);
  EXPECT_EQ(state.codex_files, 7U);
  EXPECT_EQ(driver_.finished(), 0U);
  // Start-up writes no settings file when none exists.
  EXPECT_FALSE(std::filesystem::exists(file_.path()));
  // Ticks with syncing off run nothing and refresh nothing.
  clock_.advance(600s);
  ASSERT_TRUE(clock_.wait_for_sleep_until(900s));
  EXPECT_EQ(driver_.finished(), 0U);
  // One home read at start; the paused tick at 600s did not refresh the counts.
  EXPECT_EQ(sources_.homes().size(), 1U);
}

TEST_F(EngineLoopTest, SyncingOnBeforeRelaunchResumesWithACycle) {
  write_settings(true, false);
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  // With syncing saved as on, a cycle runs at 0s, before the first sleep, and the file is
  // rewritten clean after it.
  EXPECT_EQ(cycle_times(), (std::vector<std::chrono::seconds>{0s}));
  EXPECT_EQ(bus_.snapshot().sync, SyncStatus::watching());
  EXPECT_TRUE(logs_.find("sync authorized before relaunch; resuming").has_value());
  EXPECT_EQ(settings_text(), kCleanFile);
  // The first clean cycle looked back a week; the next ones are incremental.
  clock_.advance(300s);
  ASSERT_TRUE(clock_.wait_for_sleep_until(600s));
  const auto requests = driver_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].window, sync::BackfillWindow::Week);
  EXPECT_EQ(requests[1].window, sync::BackfillWindow::Incremental);
}

TEST_F(EngineLoopTest, ALongCycleIsFollowedByTheMissedTicksThenTheGrid) {
  write_settings(true, true);
  driver_.set([this](const sync::SyncRequest&) -> collector_contracts::error::Result<sync::CycleReport> {
    const std::lock_guard lock(mutex_);
    cycle_times_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.elapsed()));
    // The first cycle moves the clock to 700s, past the 300s and 600s ticks.
    if (cycle_times_.size() == 1) clock_.advance(700s);
    return sync::CycleReport{};
  });
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(900s));
  // The two missed ticks run back to back at 700s, and the next one waits for the 900s grid point
  // rather than 700+300.
  EXPECT_EQ(cycle_times(), (std::vector<std::chrono::seconds>{0s, 700s, 700s}));
  clock_.advance(200s);
  ASSERT_TRUE(clock_.wait_for_sleep_until(1200s));
  EXPECT_EQ(cycle_times(), (std::vector<std::chrono::seconds>{0s, 700s, 700s, 900s}));
}

TEST_F(EngineLoopTest, SyncNowSwitchesSyncingOnAndPersistsBeforeAndAfter) {
  std::string during;
  driver_.set([&](const sync::SyncRequest&) -> collector_contracts::error::Result<sync::CycleReport> {
    during = settings_text();
    EXPECT_EQ(bus_.snapshot().sync, SyncStatus::syncing());
    return sync::CycleReport{};
  });
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  ASSERT_TRUE(handle().send(EngineCommand::SyncNow).ok());
  ASSERT_TRUE(driver_.wait_finished(1));
  ASSERT_TRUE(testing::eventually([&] { return settings_text() == kCleanFile; }));
  // Syncing was saved as on before the cycle ran, and backfilled only after it succeeded.
  EXPECT_EQ(during, "{\n  \"syncing\": true,\n  \"backfilled\": false\n}");
  EXPECT_TRUE(testing::eventually([&] { return bus_.snapshot().sync == SyncStatus::watching(); }));
}

TEST_F(EngineLoopTest, ATickThatLeavesTheSwitchesAloneDoesNotRewriteTheFile) {
  write_settings(true, true);
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  ASSERT_EQ(settings_text(), kCleanFile);  // the first tick's cycle always persists
  // Removing the file after the first cycle exposes any later write; the unchanged second tick
  // leaves it absent.
  std::filesystem::remove(file_.path());
  clock_.advance(300s);
  ASSERT_TRUE(clock_.wait_for_sleep_until(600s));
  EXPECT_EQ(driver_.finished(), 2U);
  EXPECT_FALSE(std::filesystem::exists(file_.path()));
}

TEST_F(EngineLoopTest, ResumeKeepsAnErrorUntilTheNextCycle) {
  keychain_.fail_loads(true);
  write_settings(true, true);
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  // The keychain pre-check fails on the first cycle.
  EXPECT_EQ(bus_.snapshot().sync, SyncStatus::error("keychain read failed - sign in again"));
  std::filesystem::remove(file_.path());
  ASSERT_TRUE(handle().send(EngineCommand::Resume).ok());
  // Resume writes the settings again, since the removed file reappears, but leaves the error until
  // a cycle succeeds.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(file_.path()); }));
  EXPECT_EQ(bus_.snapshot().sync, SyncStatus::error("keychain read failed - sign in again"));
  keychain_.fail_loads(false);
  clock_.advance(300s);
  ASSERT_TRUE(clock_.wait_for_sleep_until(600s));
  EXPECT_EQ(bus_.snapshot().sync, SyncStatus::watching());
}

TEST_F(EngineLoopTest, PauseDuringACycleWaitsForItsEnd) {
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  hold_next_cycle();
  ASSERT_TRUE(handle().send(EngineCommand::StartSyncing).ok());
  ASSERT_TRUE(wait_held());
  ASSERT_TRUE(handle().send(EngineCommand::Pause).ok());
  std::this_thread::sleep_for(20ms);
  // Pause does not interrupt the held cycle.
  EXPECT_EQ(bus_.snapshot().sync, SyncStatus::syncing());  // not interrupted
  release();
  ASSERT_TRUE(testing::eventually(
      [&] { return settings_text() == "{\n  \"syncing\": false,\n  \"backfilled\": true\n}"; }));
  EXPECT_EQ(bus_.snapshot().sync, SyncStatus::paused());
  clock_.advance(300s);
  ASSERT_TRUE(clock_.wait_for_sleep_until(600s));
  // The 600s tick, with syncing off, runs no cycle.
  EXPECT_EQ(driver_.finished(), 1U);
}

TEST_F(EngineLoopTest, CommandsSentDuringACycleRunInOrderAfterIt) {
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  hold_next_cycle();
  ASSERT_TRUE(handle().send(EngineCommand::SyncNow).ok());
  ASSERT_TRUE(wait_held());
  ASSERT_TRUE(handle().send(EngineCommand::SyncNow).ok());
  ASSERT_TRUE(handle().send(EngineCommand::SyncNow).ok());
  release();
  // Both SyncNow commands queued during the held cycle run afterwards, three cycles in all, none
  // merged.
  EXPECT_TRUE(driver_.wait_finished(3));
}

TEST_F(EngineLoopTest, EverySenderGoneEndsTheLoopAfterTheQueuedCommands) {
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  hold_next_cycle();
  ASSERT_TRUE(handle().send(EngineCommand::SyncNow).ok());
  ASSERT_TRUE(wait_held());
  ASSERT_TRUE(handle().send(EngineCommand::Pause).ok());
  // The thread is moved out so the test can join it after dropping the last handle: the loop
  // drains the queued Pause after the held cycle, then ends.
  std::jthread thread = std::move(engine_->thread);
  engine_.reset();  // the only handle goes
  release();
  thread.join();
  EXPECT_EQ(driver_.finished(), 1U);
  EXPECT_EQ(bus_.snapshot().sync, SyncStatus::paused());
  EXPECT_EQ(settings_text(), "{\n  \"syncing\": false,\n  \"backfilled\": true\n}");
}

// A command and a tick ready at once: the coin decides which comes first. The tick
// first runs a cycle while syncing is still on; the Pause first leaves the tick
// nothing to do.
void EngineLoopTest::coin_case(bool tick_first) {
  // The single scripted flip answers tick_first.
  random_.script({tick_first});
  std::optional<EngineHandle> sender;
  std::atomic<int> cycles{0};
  // The lambda reads the locals cycles and sender by reference, so the engine must stop before
  // this function returns.
  driver_.set([&](const sync::SyncRequest&) -> collector_contracts::error::Result<sync::CycleReport> {
    // During the first cycle the tick falls due and a Pause arrives.
    if (cycles++ == 0) {
      clock_.advance(300s);
      EXPECT_TRUE(sender->send(EngineCommand::Pause).ok());
    }
    return sync::CycleReport{};
  });
  start();
  ASSERT_TRUE(clock_.wait_for_sleep_until(300s));
  sender = handle();
  ASSERT_TRUE(sender->send(EngineCommand::SyncNow).ok());
  ASSERT_TRUE(clock_.wait_for_sleep_until(600s));
  EXPECT_EQ(cycles.load(), tick_first ? 2 : 1);
  // One flip: the coin is used only when a command and a tick are ready together.
  EXPECT_EQ(random_.flips(), 1);
  // The copied handle goes first; with it alive, the loop would keep a sender and joining its
  // thread would not return.
  sender.reset();
  TearDown();
}

TEST_F(EngineLoopTest, ACoinChoosesTheTickFirst) { coin_case(true); }
TEST_F(EngineLoopTest, ACoinChoosesTheCommandFirst) { coin_case(false); }

TEST(EngineRandom, TheSystemCoinIsEven) {
  auto& random = ports::system_random();
  int heads = 0;
  for (int i = 0; i < 10000; ++i) heads += random.coin() ? 1 : 0;
  // Far outside six standard deviations (50) only by a broken coin.
  EXPECT_GT(heads, 4700);
  EXPECT_LT(heads, 5300);
}

TEST(EngineSettings, UnreadableSettingsStartPausedAndStayOnDisk) {
  const TempDir dir;
  LogCapture logs;
  const settings::SettingsFile file(dir.path() / "settings.json");
  testing::write_file(file.path(), "{\"syncing\": yes}");
  // Malformed JSON gives default (paused) settings, an ERROR line with the parser's position, and
  // the file left as written.
  EXPECT_EQ(load_settings(file), settings::Settings{});
  auto line = logs.find("settings unreadable; starting paused, start syncing again");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "ERROR");
  EXPECT_EQ(line->target, "vantrel_desktop_lib::engine");
  EXPECT_EQ(line->fields["error"], "expected value at line 1 column 13");
  EXPECT_EQ(testing::read_file(file.path()), "{\"syncing\": yes}");
}

// Only a small regular file is read, through a link too; anything else neither blocks
// the engine nor costs memory without end, and starts it paused.
TEST(EngineSettings, OnlyASmallRegularFileIsRead) {
  // 64 KiB; padded(n) adds spaces to kCleanFile so the file is exactly n bytes yet still parses as
  // {true, true}.
  constexpr std::size_t kCap = 64 * 1024;
  const auto padded = [](std::size_t size) {
    return std::string(kCleanFile) + std::string(size - std::string_view(kCleanFile).size(), ' ');
  };
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::filesystem::path&)> plant;
    std::optional<std::string> error;  // nothing: read as {true, true}
  };
  // A fifo, a link to a device and a directory are refused as not regular files, while a link to a
  // regular file is followed.
  const Case cases[] = {
      {"fifo", [](const TempDir&, const std::filesystem::path& path) { testing::make_fifo(path); },
       "not a regular file"},
      {"link to /dev/zero",
       [](const TempDir&, const std::filesystem::path& path) {
         std::filesystem::create_symlink("/dev/zero", path);
       },
       "not a regular file"},
      {"directory",
       [](const TempDir&, const std::filesystem::path& path) { std::filesystem::create_directory(path); },
       "not a regular file"},
      {"one byte over the cap",
       [&](const TempDir&, const std::filesystem::path& path) {
         testing::write_file(path, padded(kCap + 1));
       },
       "larger than 65536 bytes"},
      {"at the cap",
       [&](const TempDir&, const std::filesystem::path& path) { testing::write_file(path, padded(kCap)); },
       std::nullopt},
      {"link to a regular file",
       [](const TempDir& dir, const std::filesystem::path& path) {
         testing::write_file(dir.path() / "dotfiles" / "settings.json", kCleanFile);
         std::filesystem::create_symlink(dir.path() / "dotfiles" / "settings.json", path);
       },
       std::nullopt},
  };
  // A lambda per row, so that a failed ASSERT ends its row only.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    LogCapture logs;
    const settings::SettingsFile file(dir.path() / "settings.json");
    c.plant(dir, file.path());
    std::optional<settings::Settings> loaded;
    // Guards the fifo and /dev/zero rows, where a plain read could wait or never end.
    ASSERT_TRUE(testing::returns_without_blocking(file.path(), [&] { loaded = load_settings(file); }));
    auto line = logs.find("settings unreadable; starting paused, start syncing again");
    if (!c.error) {
      EXPECT_EQ(loaded, (settings::Settings{true, true}));
      EXPECT_FALSE(line.has_value());
      return;
    }
    EXPECT_EQ(loaded, settings::Settings{});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, "ERROR");
    EXPECT_EQ(line->fields["error"], *c.error);
    // symlink_status checks the entry itself, so a refused link or fifo is shown to stay in place.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file.path())));
  };
  for (const auto& c : cases) check(c);
}

TEST(EngineSettings, AFailedSaveIsLogged) {
  const TempDir dir;
  LogCapture logs;
  const settings::SettingsFile file(dir.path() / "missing" / "settings.json");
  // The parent directory is missing, so saving fails; the failure appears as a log line carrying
  // the OS error text.
  persist(file, {true, false});
  auto line = logs.find("failed to save settings");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->fields["error"], "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantrel_desktop::engine
