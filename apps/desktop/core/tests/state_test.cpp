#include "vantrel_desktop/state.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vantrel_platform/file.hpp"
#include "vantrel_test/deadline.hpp"

namespace vantrel_desktop::state {
namespace {

using namespace std::chrono_literals;

TEST(AppStateBus, FreshBusHoldsTheCreationValues) {
  const AppStateBus bus;
  const AppState state = bus.snapshot();
  EXPECT_EQ(state.sync, SyncStatus::paused());
  EXPECT_EQ(state.sync.text(), "paused");
  EXPECT_FALSE(state.org_id.has_value());
  EXPECT_EQ(state.claude_code_files, 0U);
  EXPECT_EQ(state.codex_files, 0U);
  EXPECT_FALSE(state.autostart);
  EXPECT_EQ(state.update, updater::UpdateStatus::idle());
  EXPECT_EQ(bus.version(), 0U);
}

TEST(SyncStatus, TextForms) {
  const std::pair<SyncStatus, std::string_view> cases[] = {
      {SyncStatus::paused(), "paused"},   {SyncStatus::watching(), "watching"},
      {SyncStatus::syncing(), "syncing"}, {SyncStatus::error("no credential - sign in again"), "error"},
      {SyncStatus::error(""), "error"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.text(), text);
}

using vantrel_test::kPatience;

// A watcher's wait on another thread, so a test can see it go to sleep and end.
class PendingWait {
 public:
  explicit PendingWait(StateWatcher& watcher)
      : thread_([this, &watcher] {
          tid_ = gettid();
          const bool result = watcher.changed();
          const std::lock_guard lock(mutex_);
          result_ = result;
          done_ = true;
          ended_.notify_all();
        }) {}
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
  ~PendingWait() { thread_.join(); }

  // Waits until the watcher's thread sleeps in the kernel, kPatience at most; a failure
  // when the wait ends first or the time runs out. Nothing else on that thread blocks,
  // and `changed` looks at the version before it sleeps: once asleep, it has found
  // nothing to report, and only a wake-up ends its wait.
  void await_sleep() {
    const std::string futex_wait = std::to_string(SYS_futex) + " ";
    bool ended_first = false;
    const bool asleep = vantrel_test::eventually([&] {
      if (done()) return ended_first = true;
      const pid_t tid = tid_;
      if (tid == 0) return false;
      // The call the thread is blocked in, or "running" while it is not blocked.
      auto call = vantrel_platform::file::read_kernel_file(
          "/proc/self/task/" + std::to_string(tid) + "/syscall", 4096);
      return call.ok() && call->starts_with(futex_wait);
    });
    if (ended_first) {
      ADD_FAILURE() << "the wait ended before anything happened";
    } else if (!asleep) {
      ADD_FAILURE() << "waited " << kPatience.count() << " s for the watcher to sleep";
    }
  }
  // The wait's result once it has ended. A wait still going after kPatience ends the
  // program: its thread cannot be stopped, and the test would hang instead of failing.
  bool result() {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, kPatience, [&] { return done_; })) {
      ADD_FAILURE() << "waited " << kPatience.count() << " s for the watcher's wait to end";
      std::abort();
    }
    return result_;
  }

 private:
  bool done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }

  std::atomic<pid_t> tid_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool result_ = false;
  std::thread thread_;
};

TEST(AppStateBus, AModifyThatChangesNothingStillCountsAndWakes) {
  const AppStateBus bus;
  StateWatcher watcher = bus.subscribe();
  PendingWait wait(watcher);
  wait.await_sleep();
  bus.modify([](AppState&) {});
  EXPECT_TRUE(wait.result());
  EXPECT_EQ(bus.version(), 2U);
}

TEST(AppStateBus, AWatcherIgnoresChangesBeforeItSubscribed) {
  const AppStateBus bus;
  for (int i = 0; i < 10; ++i) bus.modify([](AppState& s) { ++s.codex_files; });
  StateWatcher watcher = bus.subscribe();
  PendingWait wait(watcher);
  wait.await_sleep();  // the ten changes before it are no news to it
  bus.modify([](AppState& s) { ++s.codex_files; });
  EXPECT_TRUE(wait.result());
  EXPECT_EQ(watcher.current().codex_files, 11U);
  EXPECT_EQ(bus.version(), 22U);
}

TEST(AppStateBus, ChangesWhileTheWatcherIsBusyAreOneChange) {
  std::optional<AppStateBus> bus(std::in_place);
  StateWatcher watcher = bus->subscribe();
  for (std::uint32_t i = 1; i <= 3; ++i) bus->modify([&](AppState& s) { s.claude_code_files = i; });
  EXPECT_TRUE(watcher.changed());
  EXPECT_EQ(watcher.current().claude_code_files, 3U);
  // Nothing further is pending: with the bus gone the next wait ends at once.
  bus.reset();
  EXPECT_FALSE(watcher.changed());
}

TEST(AppStateBus, AModifyWithoutAWatcherSucceeds) {
  const AppStateBus bus;
  bus.modify([](AppState& s) { s.org_id = "org-1"; });
  EXPECT_EQ(bus.snapshot().org_id, "org-1");
}

TEST(AppStateBus, EveryHandleGoneEndsTheWatcherAfterThePendingChange) {
  std::optional<AppStateBus> bus(std::in_place);
  StateWatcher watcher = bus->subscribe();
  {
    const AppStateBus copy = *bus;  // copies share the channel
    copy.modify([](AppState& s) { s.autostart = true; });
  }
  bus.reset();
  EXPECT_TRUE(watcher.changed());  // the change made before the end is still reported
  EXPECT_TRUE(watcher.current().autostart);
  EXPECT_FALSE(watcher.changed());
}

TEST(AppStateBus, AWaitingWatcherLearnsTheEnd) {
  std::optional<AppStateBus> bus(std::in_place);
  StateWatcher watcher = bus->subscribe();
  PendingWait wait(watcher);
  wait.await_sleep();
  bus.reset();
  EXPECT_FALSE(wait.result());
}

// Writers on several threads, one watcher: the last value the watcher reads is the
// final one (no wake-up lost), and every read sees one modify whole.
TEST(AppStateBusThreads, NoWakeUpIsLostAndChangesAreWhole) {
  constexpr int kWriters = 4;
  constexpr int kModifies = 2000;
  std::optional<AppStateBus> bus(std::in_place);
  StateWatcher watcher = bus->subscribe();
  std::atomic<bool> torn{false};
  std::uint32_t last_seen = 0;
  std::thread reader([&] {
    while (watcher.changed()) {
      const AppState state = watcher.current();
      // org_id and the count are written together by every modify.
      if (state.org_id != std::to_string(state.claude_code_files)) torn = true;
      last_seen = state.claude_code_files;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kModifies; ++i) {
        bus->modify([](AppState& s) {
          ++s.claude_code_files;
          s.org_id = std::to_string(s.claude_code_files);
        });
        if (i % 100 == 0) {
          const AppState snapshot = bus->snapshot();
          if (snapshot.org_id && *snapshot.org_id != std::to_string(snapshot.claude_code_files)) torn = true;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(bus->version(), 2U * kWriters * kModifies);
  bus.reset();
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(last_seen, static_cast<std::uint32_t>(kWriters * kModifies));
}

}  // namespace
}  // namespace vantrel_desktop::state
