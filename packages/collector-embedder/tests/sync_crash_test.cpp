// A cycle killed at any moment loses no fact: what the service did not accept is sent
// again by a later cycle, and the cursor database stays intact.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "collector_contracts/json.hpp"
#include "collector_embedder/connection.hpp"
#include "collector_embedder/sync.hpp"
#include "collector_sync/cursor.hpp"
#include "cycle_child.hpp"
#include "vantrel_test/env.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace collector_embedder::sync {
namespace {

namespace fs = std::filesystem;
namespace json = collector_contracts::json;

// An ingest service that takes a little time per batch and remembers every message id
// it accepted.
class SlowIngest {
 public:
  SlowIngest() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      json::Parser parser;
      if (auto body = parser.parse(req.body)) {
        const std::lock_guard lock(mutex_);
        for (const auto& fact : *json::array(json::get(json::get(*body, "facts"), "messages"))) {
          accepted_.insert(std::string(*json::text(json::get(fact, "vendor_message_id"))));
        }
        ++batches_;
      }
      res.status = 202;
      res.set_content(R"({"sessions":1,"skipped_conflict":0})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SlowIngest() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::set<std::string> accepted() {
    const std::lock_guard lock(mutex_);
    return accepted_;
  }
  int batches() {
    const std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> accepted_;
  int batches_ = 0;
};

TEST(SyncCrash, KilledCyclesLoseNoFactAndLeaveTheStoreIntact) {
  const vantrel_test::TempDir dir("vantrel-crash");
  const fs::path& root = dir.path();
  vantrel_test::ScopedEnv env;
  env.set("VANTREL_STATE_DIR", (root / "state").string());
  env.unset("VANTREL_COLLECTOR_SECRET");

  // Transcripts that keep growing between cycles, as live agents write them: every
  // prompt is one message fact with its own id.
  std::set<std::string> expected;
  int next_prompt = 0;
  const auto append_prompts = [&](int files, int prompts) {
    for (int f = 0; f < files; ++f) {
      const fs::path file = root / "home/.claude/projects/p" / ("t" + std::to_string(f) + ".jsonl");
      fs::create_directories(file.parent_path());
      std::ofstream out(file, std::ios::app);
      for (int m = 0; m < prompts; ++m) {
        const std::string id = "m" + std::to_string(next_prompt++);
        expected.insert(id);
        out << R"({"type":"user","sessionId":"s)" << f << R"(","uuid":")" << id
            << R"(","timestamp":"2025-11-29T15:00:00Z","message":{"content":")" << std::string(2000, 'x')
            << "\"}}\n";
      }
    }
  };
  append_prompts(60, 30);

  SlowIngest ingest;
  // A cycle syncs only the connection saved in its state directory.
  const connection::Paths state{root / "state"};
  ASSERT_TRUE(state.ensure().ok());
  ASSERT_TRUE(state
                  .save_connection(connection::Connection{"org-1", "collector-1", "https://site.example.test",
                                                          ingest.url(), 4102444800000})
                  .ok());
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::mt19937 random(20261216);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = test_support::spawn_cycle_child(ingest.url(), root / "home", "org-1", now + round);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    append_prompts(20, 3);
  }

  // A clean cycle afterwards delivers everything that was not accepted before.
  auto reports = run_sync_cycle(SyncRequest{ingest.url(), "secret", "org-1", root / "home", "desktop",
                                            now + 100, BackfillWindow::Incremental});
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[0].second.failed, 0u);
  const auto accepted = ingest.accepted();
  for (const auto& id : expected) EXPECT_TRUE(accepted.contains(id)) << id << " was never accepted";

  // Every fact has its cursor, the database is intact, and a further cycle sends nothing.
  auto conn = collector_sync::cursor::open_connection(root / "state" / "cursors-org-1.sqlite3");
  ASSERT_TRUE(conn.ok());
  auto check = conn->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  ASSERT_TRUE(check->step().value());
  EXPECT_EQ(check->column_text(0).value(), "ok");
  auto count = conn->prepare("SELECT COUNT(*) FROM fact_cursors WHERE org_id = 'org-1'");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->column_int64(0).value(), static_cast<std::int64_t>(expected.size()));
  const int batches = ingest.batches();
  reports = run_sync_cycle(SyncRequest{ingest.url(), "secret", "org-1", root / "home", "desktop", now + 200,
                                       BackfillWindow::Incremental});
  ASSERT_TRUE(reports.ok());
  EXPECT_EQ(ingest.batches(), batches);
}

}  // namespace
}  // namespace collector_embedder::sync
