// One cycle at a time on a state directory, whatever process runs it, and the record of
// the directory that was checked, never one renamed into its place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "collector_contracts/json.hpp"
#include "collector_embedder/connection.hpp"
#include "collector_embedder/sync.hpp"
#include "cycle_child.hpp"
#include "vantrel_test/env.hpp"
#include "vantrel_test/files.hpp"
#include "vantrel_test/ingest_server.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace collector_embedder::sync {
namespace {

namespace fs = std::filesystem;
namespace json = collector_contracts::json;
using test_support::eventually;
using test_support::exit_code;
using test_support::has_open;
using test_support::spawn_cycle_child;
using vantrel_test::ScriptedReply;

constexpr const char* kAccepted = R"({"sessions":1,"skipped_conflict":0})";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

connection::Connection bound_to(const std::string& ingest_url) {
  return connection::Connection{"org-1", "collector-1", "https://site.example.test", ingest_url,
                                4102444800000};
}

// A few Claude Code transcripts, few and small enough for one batch, a state directory
// connected to a loopback service, and that service holding every answer until
// released: a cycle that posted stays in the middle of its upload, holding whatever it
// holds, until the test lets it go on.
class OneStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VANTREL_STATE_DIR", state_.string());
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.unset("VANTREL_COLLECTOR_SECRET");
    for (int f = 0; f < 4; ++f) {
      std::string lines;
      for (int m = 0; m < 5; ++m) {
        const std::string id = "m" + std::to_string(f) + "-" + std::to_string(m);
        expected_.insert(id);
        lines += R"({"type":"user","sessionId":"s)" + std::to_string(f) + R"(","uuid":")" + id +
                 R"(","timestamp":"2025-11-29T15:00:00Z","message":{"content":"prompt )" + id + "\"}}\n";
      }
      vantrel_test::write_file(home_ / ".claude/projects/p" / ("t" + std::to_string(f) + ".jsonl"), lines);
    }
    const connection::Paths paths{state_};
    ASSERT_TRUE(paths.ensure().ok());
    ASSERT_TRUE(paths.save_connection(bound_to(server_.url())).ok());
    server_.script({ScriptedReply(202, kAccepted, true)});
  }
  void TearDown() override {
    server_.release();
    if (first_ > 0) {
      EXPECT_EQ(exit_code(first_), 0);
    }
  }

  // A cycle in a child process, stopped in its upload (the one batch posted, unanswered).
  void start_held_cycle() {
    first_ = spawn_cycle_child(server_.url(), home_, "org-1", now_);
    ASSERT_GT(first_, 0);
    ASSERT_TRUE(server_.wait_for_requests(1));
  }
  SyncRequest request(std::string ingest_url, std::int64_t now) const {
    return SyncRequest{std::move(ingest_url),      "secret", "org-1", home_, "desktop", now,
                       BackfillWindow::Incremental};
  }
  // How often each message fact was posted.
  std::map<std::string, int> posted_messages() {
    std::map<std::string, int> out;
    json::Parser parser;
    for (const auto& recorded : server_.requests()) {
      const auto body = parser.parse(recorded.body);
      if (!body) continue;
      for (const auto& fact : *json::array(json::get(json::get(*body, "facts"), "messages"))) {
        ++out[std::string(*json::text(json::get(fact, "vendor_message_id")))];
      }
    }
    return out;
  }

  vantrel_test::ScopedEnv env_;
  const vantrel_test::TempDir dir_{"vantrel-one-store"};
  const fs::path state_ = dir_.path() / "state";
  const fs::path home_ = dir_.path() / "home";
  const std::int64_t now_ = now_ms();
  std::set<std::string> expected_;
  vantrel_test::IngestServer server_;
  pid_t first_ = 0;
};

// The second cycle starts while the first has posted and not yet been answered, so it
// filters before any cursor of the first is written: on its own it would post the same
// facts again. It waits for the first instead and finds nothing left to send.
TEST_F(OneStoreTest, TwoProcessesCyclingOnOneStateDirectoryAcceptEachFactOnce) {
  start_held_cycle();
  const pid_t second = spawn_cycle_child(server_.url(), home_, "org-1", now_ + 1000);
  ASSERT_GT(second, 0);
  // Either it waits for the lock or (unguarded) it posted a batch of its own.
  EXPECT_TRUE(
      eventually([&] { return has_open(second, state_ / "sync.lock") || server_.requests().size() > 1; }));
  server_.release();
  EXPECT_EQ(exit_code(first_), 0);
  first_ = 0;
  EXPECT_EQ(exit_code(second), 0);

  const auto posted = posted_messages();
  std::set<std::string> seen;
  for (const auto& [id, count] : posted) {
    seen.insert(id);
    EXPECT_EQ(count, 1) << id << " was accepted " << count << " times";
  }
  EXPECT_EQ(seen, expected_);
}

// Two programs on one state directory that read the clock at the same moment: the
// second waits for the lock while the first posts its batches, then finds transcripts
// written meanwhile. Its ids count on from where the first one's ended, so a service
// that keeps one batch per id drops none of its batches.
TEST_F(OneStoreTest, ACycleThatWaitedForTheLockPostsNoBatchIdOfTheCycleBefore) {
  // Enough for several batches in each cycle.
  const auto write_transcripts = [&](int first, int count) {
    for (int f = first; f < first + count; ++f) {
      vantrel_test::write_file(home_ / ".claude/projects/q" / ("t" + std::to_string(f) + ".jsonl"),
                               R"({"type":"user","sessionId":"q)" + std::to_string(f) + R"(","uuid":"q)" +
                                   std::to_string(f) +
                                   R"(","timestamp":"2025-11-29T15:00:00Z","message":{"content":"p"}})"
                                   "\n");
    }
  };
  write_transcripts(0, 40);
  start_held_cycle();
  write_transcripts(40, 40);
  const pid_t second = spawn_cycle_child(server_.url(), home_, "org-1", now_);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(eventually([&] { return has_open(second, state_ / "sync.lock"); }));
  server_.release();
  EXPECT_EQ(exit_code(first_), 0);
  first_ = 0;
  EXPECT_EQ(exit_code(second), 0);

  std::map<std::string, int> ids;
  json::Parser parser;
  const auto requests = server_.requests();
  for (const auto& recorded : requests) {
    const auto body = parser.parse(recorded.body);
    ASSERT_TRUE(body.has_value());
    ++ids[std::string(*json::text(json::get(json::get(*body, "batch"), "collector_batch_id")))];
  }
  // 44 units of the first cycle and 40 of the second, ten to a batch.
  EXPECT_EQ(requests.size(), 9u);
  for (const auto& [id, count] : ids) EXPECT_EQ(count, 1) << id << " was posted " << count << " times";
}

// A cycle that finds another one running gives up after its wait and leaves everything
// as it was: nothing posted, no file of the state directory written.
TEST_F(OneStoreTest, ACycleThatCannotTakeTheLockInItsWaitEndsWithoutTouchingTheStore) {
  start_held_cycle();
  const auto snapshot = [&] {
    std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
    for (const auto& entry : fs::recursive_directory_iterator(state_)) {
      struct stat st {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
      out[entry.path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                    st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    }
    return out;
  };
  const auto before = snapshot();

  const auto reports =
      run_sync_cycle(request(server_.url(), now_ + 1000),
                     ClientTiming{std::chrono::milliseconds(300), std::chrono::milliseconds(1), 0}, {},
                     std::chrono::milliseconds(50));
  ASSERT_FALSE(reports.ok());
  EXPECT_EQ(reports.error().chain_text(), "another sync is running");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(snapshot(), before);
}

// Another user who can write the state directory's parent swaps in a directory of their
// own whose record points at their listener, and the shell read that record by name. The
// cycle opened the checked directory before the swap and reads the record through it:
// that record binds another endpoint, so nothing is sent anywhere.
TEST_F(OneStoreTest, ARecordRenamedIntoTheStateDirectorysPlaceIsNeverRead) {
  vantrel_test::IngestServer listener;
  start_held_cycle();
  std::atomic<bool> ended{false};
  std::optional<collector_contracts::error::Result<CycleReport>> reports;
  std::thread cycle([&] {
    reports.emplace(run_sync_cycle(request(listener.url(), now_ + 1000)));
    ended = true;
  });
  // The cycle has the checked directory open and waits for the first cycle's lock.
  EXPECT_TRUE(eventually([&] { return has_open(0, state_ / "sync.lock") || ended; }));
  fs::rename(state_, dir_.path() / "state-away");
  const connection::Paths swapped{state_};
  EXPECT_TRUE(swapped.ensure().ok());
  EXPECT_TRUE(swapped.save_connection(bound_to(listener.url())).ok());
  server_.release();
  cycle.join();

  EXPECT_TRUE(listener.requests().empty());
  ASSERT_TRUE(reports.has_value());
  ASSERT_FALSE(reports->ok());
  EXPECT_EQ(reports->error().chain_text(), "connection changed; sync again");
}

}  // namespace
}  // namespace collector_embedder::sync
