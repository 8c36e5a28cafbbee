#include "collector_embedder/sync.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "collector_contracts/json.hpp"
#include "collector_embedder/connection.hpp"
#include "collector_embedder/keychain.hpp"
#include "collector_sync/cursor.hpp"
#include "editor_store.hpp"
#include "vantrel_test/env.hpp"
#include "vantrel_test/files.hpp"
#include "vantrel_test/ingest_server.hpp"
#include "vantrel_test/samples.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace collector_embedder::sync {
namespace {

namespace fs = std::filesystem;
namespace json = collector_contracts::json;
using vantrel_test::ScriptedReply;
using TestServer = vantrel_test::IngestServer;
using vantrel_test::ScopedEnv;

constexpr std::int64_t kDay = 86'400'000;

TEST(Cutoff, Windows) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    BackfillWindow window;
    bool replay;
    std::optional<std::int64_t> last;
    std::int64_t now;
    std::int64_t expected;
  };
  const Case cases[] = {
      {BackfillWindow::Incremental, false, std::nullopt, now, now - kDay},
      {BackfillWindow::Incremental, false, now - 3 * kDay, now, now - 345'600'000},
      {BackfillWindow::Incremental, false, now - 400 * kDay, now, now - 31'536'000'000},
      {BackfillWindow::Incremental, false, now + 5 * kDay, now, now - kDay},
      {BackfillWindow::Incremental, true, now - 3 * kDay, now, now - 604'800'000},
      {BackfillWindow::Week, true, std::nullopt, now, now - 604'800'000},
      {BackfillWindow::Month, false, std::nullopt, now, now - 2'592'000'000},
      {BackfillWindow::Year, false, now, now, now - 31'536'000'000},
      // Stored and clock times at the ends of the range saturate instead of overflowing.
      {BackfillWindow::Incremental, false, INT64_MIN, 0, -31'536'000'000},
      {BackfillWindow::Year, false, std::nullopt, INT64_MIN + 5, INT64_MIN},
      {BackfillWindow::Incremental, false, INT64_MAX, INT64_MAX, INT64_MAX - kDay},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutoff_ms(c.window, c.replay, c.last, c.now), c.expected)
        << static_cast<int>(c.window) << " replay " << c.replay;
  }
}

using vantrel_test::FileSizeLimit;
using vantrel_test::read_file;
using vantrel_test::write_file;

void set_mtime(const fs::path& path, std::int64_t ms) {
  vantrel_test::set_mtime(path, ms / 1000, static_cast<long>(ms % 1000) * 1'000'000);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A home directory with one Claude Code and one Codex transcript, a state directory,
// and a loopback ingest service.
class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VANTREL_STATE_DIR", (root_ / "state").string());
    // Cursor's store is looked for below the test's home only, never the user's own.
    env_.set("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
    fs::create_directories(root_ / "state");
    save_connection(root_ / "state");
    // The credential as the shell would load it, through the override.
    env_.set("VANTREL_COLLECTOR_SECRET", "secret-1");
    claude_file_ = root_ / "home/.claude/projects/-src-deep-manifest/a7da6a22.jsonl";
    subagent_file_ =
        root_ / "home/.claude/projects/-src-deep-manifest/a7da6a22/subagents/agent-c8d9b115.jsonl";
    codex_file_ = root_ / "home/.codex/sessions/2026/01/05/rollout.jsonl";
    // One reply streamed as several records with one message id, then a line that is not JSON.
    write_file(claude_file_, vantrel_test::read_sample("claude_main_session_v2.0.55.jsonl") +
                                 "{\"type\":\"user\", cut off by a crash\n");
    write_file(subagent_file_, vantrel_test::read_sample("claude_subagent_sidechain_v2.0.55.jsonl"));
    write_file(codex_file_, vantrel_test::read_sample("codex_reemitted_token_count.jsonl"));
    server_.script({ScriptedReply(202, R"({"sessions":1,"skipped_conflict":0})")});
  }
  fs::path cursor_db() const { return root_ / "home/.config/Cursor/User/globalStorage/state.vscdb"; }
  // The state directory made, with a connection of org-1 to the loopback service: the
  // only one a cycle of the fixture's request syncs.
  void save_connection(const fs::path& state) const {
    const connection::Paths paths{state};
    ASSERT_TRUE(paths.ensure().ok());
    ASSERT_TRUE(paths.save_connection(bound_to(server_.url())).ok());
  }
  static connection::Connection bound_to(const std::string& ingest_url) {
    return connection::Connection{"org-1", "collector-1", "https://site.example.test", ingest_url,
                                  4102444800000};
  }
  // The upload bodies of one source.
  std::vector<json::Value> bodies_of(std::string_view source) {
    std::vector<json::Value> out;
    for (auto& body : bodies()) {
      if (json::text(json::get(json::get(body, "batch"), "source")) == source) out.push_back(std::move(body));
    }
    return out;
  }

  SyncRequest request(std::int64_t now) const {
    const auto secret = keychain::load("org-1");
    EXPECT_TRUE(secret.ok() && secret->has_value());
    return SyncRequest{server_.url(),
                       secret.ok() ? secret->value_or("") : "",
                       "org-1",
                       root_ / "home",
                       "desktop",
                       now,
                       BackfillWindow::Incremental};
  }
  collector_sync::cursor::CursorStore store() {
    auto conn = collector_sync::cursor::open_connection(root_ / "state" / "cursors-org-1.sqlite3");
    EXPECT_TRUE(conn.ok());
    auto store = collector_sync::cursor::CursorStore::init(std::move(conn).value(), "org-1");
    EXPECT_TRUE(store.ok());
    return std::move(store).value();
  }
  // The recorded upload bodies, parsed.
  std::vector<json::Value> bodies() {
    std::vector<json::Value> out;
    json::Parser parser;
    for (const auto& request : server_.requests()) out.push_back(*parser.parse(request.body));
    return out;
  }

  ScopedEnv env_;
  const vantrel_test::TempDir dir_{"vantrel-cycle"};
  const fs::path root_ = dir_.path();
  fs::path claude_file_;
  fs::path subagent_file_;
  fs::path codex_file_;
  TestServer server_;
};

std::size_t message_count(const json::Value& body) {
  return json::array(json::get(json::get(body, "facts"), "messages"))->size();
}

TEST_F(CycleTest, SendsEachFactOnceAndAdvancesCursorsAfterAcceptance) {
  const std::int64_t now = now_ms();
  auto reports = run_sync_cycle(request(now));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  ASSERT_EQ(reports->size(), 3u);
  EXPECT_EQ((*reports)[0].first, AgentSource::Claude);
  EXPECT_EQ((*reports)[0].second, (SourceReport{std::nullopt, 2, 2, 2, 0, false}));
  EXPECT_EQ((*reports)[1].first, AgentSource::Codex);
  EXPECT_EQ((*reports)[1].second, (SourceReport{std::nullopt, 1, 1, 1, 0, false}));
  EXPECT_EQ((*reports)[2].first, AgentSource::Cursor);
  EXPECT_EQ((*reports)[2].second, SourceReport{});

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::text(json::get(json::get(sent[0], "batch"), "collector_batch_id")),
            "desktop-" + std::to_string(now + 1));
  EXPECT_EQ(json::text(json::get(json::get(sent[0], "batch"), "source")), "claude");
  EXPECT_EQ(json::text(json::get(json::get(sent[0], "batch"), "desktop_version")), "0.1.0");
  EXPECT_EQ(json::text(json::get(json::get(sent[1], "batch"), "collector_batch_id")),
            "desktop-" + std::to_string(now + 2));
  EXPECT_EQ(json::text(json::get(json::get(sent[1], "batch"), "source")), "codex");
  // Eight facts of the main session (its streamed reply is one) and one of the subagent.
  EXPECT_EQ(message_count(sent[0]), 9u);
  std::size_t sidechain = 0;
  for (const auto& fact : *json::array(json::get(json::get(sent[0], "facts"), "messages"))) {
    if (json::flag(json::get(fact, "is_sidechain")) == true) {
      ++sidechain;
      EXPECT_EQ(json::integer(json::get(fact, "agent_depth")), 1);
      EXPECT_EQ(json::text(json::get(fact, "agent_id")), "c8d9b115");
    }
  }
  EXPECT_EQ(sidechain, 1u);
  const auto requests = server_.requests();
  ASSERT_EQ(requests[0].headers.count("X-Vantrel-Collector-Secret"), 1u);
  EXPECT_EQ(requests[0].headers.find("X-Vantrel-Collector-Secret")->second, "secret-1");

  auto s = store();
  EXPECT_EQ(s.last_complete_sync_at_ms().value(), now);
  auto cursor = s.get(AgentSource::Claude, claude_file_.string());
  ASSERT_TRUE(cursor.ok() && cursor->has_value());
  EXPECT_EQ((*cursor)->byte_offset, fs::file_size(claude_file_));

  // Nothing changed: nothing is selected and nothing is sent.
  reports = run_sync_cycle(request(now + 1000));
  ASSERT_TRUE(reports.ok());
  EXPECT_EQ((*reports)[0].second.changed, 0u);
  EXPECT_EQ(server_.requests().size(), 2u);

  // An appended reply: the file is selected again and only the new fact is sent.
  std::ofstream(claude_file_, std::ios::app)
      << R"({"type":"user","uuid":"new-prompt","timestamp":"2025-11-29T16:00:00Z","message":{"content":"more"}})"
      << "\n";
  reports = run_sync_cycle(request(now + 2000));
  ASSERT_TRUE(reports.ok());
  EXPECT_EQ((*reports)[0].second.advanced, 1u);
  const auto all = bodies();
  ASSERT_EQ(all.size(), 3u);
  ASSERT_EQ(message_count(all[2]), 1u);
  EXPECT_EQ(json::text(json::get((*json::array(json::get(json::get(all[2], "facts"), "messages")))[0],
                                 "vendor_message_id")),
            "new-prompt");
}

// A Codex tree of rollouts that between them hold every fact kind: each kind arrives at
// the ingest service, and a second cycle over the unchanged tree sends nothing.
TEST_F(CycleTest, CodexRolloutsDeliverEveryFactKindOnce) {
  const std::string fixtures = VANTREL_PARSER_FIXTURES_DIR;
  const std::pair<std::string, std::string> rollouts[] = {
      {"codex_token_count_reemitted", "02/01"},           {"codex_lower_total_takes_last_usage", "02/02"},
      {"codex_model_change_before_token_count", "02/03"}, {"codex_output_before_call", "02/04"},
      {"codex_apply_patch_failed_output", "02/05"},       {"codex_session_meta_tools_reordered", "02/06"},
      {"codex_fork_replay_malformed", "06/08"},
  };
  for (const auto& [name, day] : rollouts) {
    // A rollout that is one of the real samples is kept with them, not among the fixtures.
    const fs::path fixture = fixtures + "/" + name + ".jsonl";
    std::string text = fs::exists(fixture) ? read_file(fixture) : vantrel_test::read_sample(name + ".jsonl");
    // Each rollout is its own session, as Codex writes them.
    if (text.find("\"session_meta\"") == std::string::npos) {
      text = R"({"timestamp":"2026-02-01T08:00:00Z","type":"session_meta","payload":{"id":")" + name +
             "\"}}\n" + text;
    }
    write_file(root_ / "home/.codex/sessions/2026" / day / ("rollout-" + name + ".jsonl"), text);
  }

  auto reports = run_sync_cycle(request(now_ms()));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[1].second, (SourceReport{std::nullopt, 8, 8, 8, 0, false}));

  std::map<std::string, std::size_t> arrived;
  for (const auto& body : bodies()) {
    if (json::text(json::get(json::get(body, "batch"), "source")) != "codex") continue;
    for (const auto& [kind, facts] : *json::object(json::get(body, "facts"))) {
      arrived[std::string(kind)] += json::array(&facts)->size();
    }
  }
  EXPECT_GT(arrived["messages"], 0u);
  EXPECT_EQ(arrived["tool_events"], 9u);
  EXPECT_EQ(arrived["file_events"], 5u);
  EXPECT_EQ(arrived["capability_snapshots"], 3u);
  EXPECT_EQ(arrived["pull_request_links"], 1u);

  const std::size_t sent = server_.requests().size();
  reports = run_sync_cycle(request(now_ms() + 1000));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[1].second.changed, 0u);
  EXPECT_EQ(server_.requests().size(), sent);
}

TEST_F(CycleTest, HaltedSourceDoesNotStopTheNextAndBlocksTheCompleteMark) {
  server_.script({ScriptedReply(401, R"({"reason":"revoked"})"), ScriptedReply(202, "{}")});
  auto reports = run_sync_cycle(request(now_ms()));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  const SourceReport& claude = (*reports)[0].second;
  EXPECT_TRUE(claude.halted);
  EXPECT_EQ(claude.failed, 2u);
  EXPECT_EQ(claude.advanced, 0u);
  EXPECT_EQ(claude.first_error, "unauthorized: revoked");
  EXPECT_EQ((*reports)[1].second.advanced, 1u);
  EXPECT_EQ(store().last_complete_sync_at_ms().value(), std::nullopt);
  // The rejected unit keeps no cursor and is selected again.
  server_.script({ScriptedReply(202, "{}")});
  reports = run_sync_cycle(request(now_ms()));
  ASSERT_TRUE(reports.ok());
  EXPECT_EQ((*reports)[0].second.changed, 2u);
  EXPECT_EQ((*reports)[0].second.advanced, 2u);
}

TEST_F(CycleTest, RejectedBatchCountsItsUnitsAsFailedAndTheNextSourceAdvances) {
  server_.script({ScriptedReply(503, R"({"error":"enqueue_failed"})"), ScriptedReply(202, "{}")});
  auto reports = run_sync_cycle(request(now_ms()));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[0].second, (SourceReport{"enqueue failed", 2, 2, 0, 2, false}));
  EXPECT_EQ((*reports)[1].second, (SourceReport{std::nullopt, 1, 1, 1, 0, false}));
  EXPECT_EQ(store().last_complete_sync_at_ms().value(), std::nullopt);
}

TEST_F(CycleTest, ATimedOutUploadKeepsItsCursorsAndIsSentAgain) {
  // The first upload is answered only after the client gave up on it.
  server_.script({ScriptedReply(202, "{}", true), ScriptedReply(202, "{}")});
  const ClientTiming quick{std::chrono::milliseconds(300), std::chrono::milliseconds(1), 0};
  auto reports = run_sync_cycle(request(now_ms()), quick);
  server_.release();
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  const SourceReport& claude = (*reports)[0].second;
  EXPECT_EQ(claude.failed, 2u);
  EXPECT_EQ(claude.advanced, 0u);
  ASSERT_TRUE(claude.first_error.has_value());
  EXPECT_EQ(claude.first_error->rfind("transport error: http send failed", 0), 0u) << *claude.first_error;
  EXPECT_FALSE(store().get(AgentSource::Claude, claude_file_.string()).value().has_value());

  reports = run_sync_cycle(request(now_ms()), quick);
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[0].second.advanced, 2u);
  EXPECT_TRUE(store().get(AgentSource::Claude, claude_file_.string()).value().has_value());
  // The resent Claude Code batch carries the same facts as the one that timed out.
  std::vector<std::size_t> claude_batches;
  for (const auto& body : bodies()) {
    if (json::text(json::get(json::get(body, "batch"), "source")) == "claude") {
      claude_batches.push_back(message_count(body));
    }
  }
  EXPECT_EQ(claude_batches, (std::vector<std::size_t>{9, 9}));
}

TEST_F(CycleTest, ReplayBackfillLooksBackAWeekUntilACleanCycle) {
  const std::int64_t now = now_ms();
  set_mtime(claude_file_, now - 3 * kDay);
  set_mtime(subagent_file_, now - 3 * kDay);
  set_mtime(codex_file_, now - 3 * kDay);
  {
    // A store from before fact cursors existed: unit cursors only.
    auto s = store();
    ASSERT_TRUE(s.put_file(AgentSource::Claude, {"/old/file.jsonl", 1.0, 1, "sha256:x"}).ok());
  }
  auto reports = run_sync_cycle(request(now));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  // Three days old is outside one day but inside the replay's week.
  EXPECT_EQ((*reports)[0].second.changed, 2u);
  EXPECT_EQ((*reports)[1].second.changed, 1u);
  auto s = store();
  EXPECT_FALSE(s.needs_replay_backfill().value());
  EXPECT_EQ(s.last_complete_sync_at_ms().value(), now);
}

std::size_t fact_count(const json::Value& body, std::string_view kind) {
  return json::array(json::get(json::get(body, "facts"), kind))->size();
}

std::string bubble(std::string_view id, int type, std::int64_t at, std::string_view rest) {
  return std::string(R"({"bubbleId":")") + std::string(id) + R"(","type":)" + std::to_string(type) +
         R"(,"createdAt":)" + std::to_string(at) + std::string(rest) + "}";
}

TEST_F(CycleTest, CursorComposersAreSentOnceAndThenOnlyTheirNewFacts) {
  const std::int64_t now = now_ms();
  // The editor keeps its store open in write-ahead mode while the cycles run.
  collector_sync::test_support::EditorStore editor(cursor_db(), true);
  editor.run("PRAGMA wal_autocheckpoint=0");
  editor.composer("c1",
                  R"({"modelConfig":{"modelName":"gpt-5"},"createdAt":)" + std::to_string(now - 9000) + "}");
  editor.bubble("c1", "u1",
                bubble("u1", 1, now - 8000, R"(,"text":"fix it, see github.com/acme/app/pull/3")"));
  editor.bubble("c1", "a1",
                bubble("a1", 2, now - 7000,
                       R"(,"toolFormerData":{"name":"read_file","status":"completed","toolCallId":"t1",)"
                       R"("params":"{\"targetFile\":\"/home/dev/app/src/main.rs\"}"})"));
  editor.bubble(
      "c1", "a2",
      bubble("a2", 2, now - 6000, R"(,"text":"done","tokenCount":{"inputTokens":5,"outputTokens":9})"));
  editor.composer("c2", "{}");
  editor.bubble("c2", "u1", bubble("u1", 1, now - 5000, R"(,"text":"hello")"));
  // Old chats outside the lookback window are left alone.
  editor.composer("old", R"({"createdAt":1000})");
  editor.bubble("old", "u1", bubble("u1", 1, 2000, R"(,"text":"long ago")"));

  auto reports = run_sync_cycle(request(now));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[2].first, AgentSource::Cursor);
  EXPECT_EQ((*reports)[2].second, (SourceReport{std::nullopt, 1, 2, 2, 0, false}));
  auto cursor_bodies = bodies_of("cursor");
  ASSERT_EQ(cursor_bodies.size(), 1u);
  EXPECT_EQ(fact_count(cursor_bodies[0], "messages"), 3u);
  EXPECT_EQ(fact_count(cursor_bodies[0], "tool_events"), 1u);
  EXPECT_EQ(fact_count(cursor_bodies[0], "file_events"), 1u);
  EXPECT_EQ(fact_count(cursor_bodies[0], "pull_request_links"), 1u);
  const auto& file_event = (*json::array(json::get(json::get(cursor_bodies[0], "facts"), "file_events")))[0];
  // One tool path: its directory is the repository.
  EXPECT_EQ(json::text(json::get(file_event, "normalized_repo_path")), "main.rs");
  EXPECT_EQ(store().get_composer(AgentSource::Cursor, "c1").value(),
            (collector_sync::cursor::ComposerCursor{"c1", 3, now - 6000}));
  EXPECT_TRUE(fs::is_empty(root_ / "state" / "scratch"));

  // Nothing changed: no Cursor unit, nothing sent.
  const std::size_t sent = server_.requests().size();
  reports = run_sync_cycle(request(now + 1000));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[2].second, (SourceReport{std::nullopt, 1, 0, 0, 0, false}));
  EXPECT_EQ(server_.requests().size(), sent);

  // A new bubble in one composer: only that composer, only its new fact.
  editor.bubble("c1", "u2", bubble("u2", 1, now + 1500, R"(,"text":"one more thing")"));
  reports = run_sync_cycle(request(now + 2000));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[2].second, (SourceReport{std::nullopt, 1, 1, 1, 0, false}));
  cursor_bodies = bodies_of("cursor");
  ASSERT_EQ(cursor_bodies.size(), 2u);
  EXPECT_EQ(fact_count(cursor_bodies[1], "messages"), 1u);
  EXPECT_EQ(fact_count(cursor_bodies[1], "tool_events"), 0u);
  EXPECT_EQ(fact_count(cursor_bodies[1], "pull_request_links"), 0u);
  const auto& message = (*json::array(json::get(json::get(cursor_bodies[1], "facts"), "messages")))[0];
  EXPECT_EQ(json::text(json::get(message, "vendor_message_id")), "u2");
  EXPECT_EQ(json::integer(json::get(message, "turn_index")), 2);
}

TEST_F(CycleTest, NoCursorStoreMeansNoCursorUnitsAndNoCopy) {
  auto s = store();
  SourceReport report;
  report.failed = 7;
  auto units = assemble_cursor_source_units(s, request(now_ms()), 0, report);
  ASSERT_TRUE(units.ok()) << units.error().chain_text();
  EXPECT_TRUE(units->empty());
  EXPECT_EQ(report, (SourceReport{std::nullopt, 0, 0, 0, 7, false}));
  EXPECT_FALSE(fs::exists(root_ / "state" / "scratch") && !fs::is_empty(root_ / "state" / "scratch"));

  // A store that cannot be read names the step.
  write_file(cursor_db(), std::string(4096, 'x'));
  units = assemble_cursor_source_units(s, request(now_ms()), 0, report);
  ASSERT_FALSE(units.ok());
  EXPECT_EQ(units.error().message(), "assemble cursor units");
  EXPECT_EQ(units.error().chain()[1], "cursor snapshot sqlite error") << units.error().chain_text();
  EXPECT_TRUE(fs::is_empty(root_ / "state" / "scratch"));
}

TEST_F(CycleTest, NoTranscriptsAtAllIsACleanCycle) {
  fs::remove_all(root_ / "home");
  const std::int64_t now = now_ms();
  auto reports = run_sync_cycle(request(now));
  ASSERT_TRUE(reports.ok());
  for (const auto& [source, report] : *reports) EXPECT_EQ(report, SourceReport{});
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(store().last_complete_sync_at_ms().value(), now);
}

// The credential goes only where the record of the state directory binds it. Without
// such a record the cycle ends before anything is sent or a cursor database is made.
TEST_F(CycleTest, ACycleSyncsOnlyTheConnectionSavedInItsStateDirectory) {
  const auto save = [](const fs::path& state, const connection::Connection& record) {
    const connection::Paths paths{state};
    ASSERT_TRUE(paths.ensure().ok());
    ASSERT_TRUE(paths.save_connection(record).ok());
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  const Case cases[] = {
      {"no record", [](const fs::path& state) { ASSERT_TRUE(connection::Paths{state}.ensure().ok()); },
       "not connected"},
      {"another organisation",
       [&](const fs::path& state) {
         auto record = bound_to(server_.url());
         record.org_id = "org-2";
         save(state, record);
       },
       "connection changed; sync again"},
      {"another endpoint", [&](const fs::path& state) { save(state, bound_to("http://127.0.0.1:9")); },
       "connection changed; sync again"},
      {"a link to a record",
       [&](const fs::path& state) {
         save(state.string() + "-target", bound_to(server_.url()));
         ASSERT_TRUE(connection::Paths{state}.ensure().ok());
         fs::create_symlink(state.string() + "-target/connection.json", state / "connection.json");
       },
       "read " + (root_ / "state-a link to a record/connection.json").string() +
           ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = root_ / (std::string("state-") + c.name);
    env_.set("VANTREL_STATE_DIR", state.string());
    c.plant(state);
    const auto reports = run_sync_cycle(request(now_ms()));
    ASSERT_FALSE(reports.ok());
    EXPECT_EQ(reports.error().chain_text(), c.error);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(fs::exists(state / "cursors-org-1.sqlite3"));
  }
}

// An empty VANTREL_STATE_DIR is the working directory. A shared one that anybody may
// write to (sticky, like /tmp) could hold a record somebody else planted there for the
// user's organisation: the cycle refuses it and sends nothing. The user's own is used.
TEST_F(CycleTest, AnEmptyStateDirIsAWorkingDirectoryOfTheUsersOwn) {
  const fs::path before = fs::current_path();
  env_.set("VANTREL_STATE_DIR", "");
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  save_connection(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::current_path(shared);
  const auto refused = run_sync_cycle(request(now_ms()));
  fs::current_path(before);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "create state dir ");
  EXPECT_NE(refused.error().chain_text().find(shared.string() + " ("), std::string::npos)
      << refused.error().chain_text();
  EXPECT_TRUE(server_.requests().empty()) << "the credential goes nowhere";
  EXPECT_FALSE(fs::exists(shared / "cursors-org-1.sqlite3"));

  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  fs::current_path(shared);
  const auto used = run_sync_cycle(request(now_ms()));
  fs::current_path(before);
  ASSERT_TRUE(used.ok()) << used.error().chain_text();
  EXPECT_FALSE(server_.requests().empty());
}

TEST_F(CycleTest, StepFailuresNameTheStep) {
  {
    auto s = store();
    auto stmt = s.connection().prepare(
        "INSERT INTO cursor_meta (org_id, key, value) VALUES ('org-1', 'last_complete_sync_at_ms', 'soon')");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  auto reports = run_sync_cycle(request(now_ms()));
  ASSERT_FALSE(reports.ok());
  EXPECT_EQ(reports.error().message(), "read last complete sync");
  EXPECT_TRUE(server_.requests().empty());

  // A database path SQLite cannot open: its own error is the cause.
  env_.set("VANTREL_STATE_DIR", (root_ / "other-state").string());
  save_connection(root_ / "other-state");
  fs::create_directories(root_ / "other-state" / "cursors-org-1.sqlite3");
  reports = run_sync_cycle(request(now_ms()));
  ASSERT_FALSE(reports.ok());
  ASSERT_EQ(reports.error().chain().size(), 2u) << reports.error().chain_text();
  EXPECT_EQ(reports.error().message(), "open cursor store");
  EXPECT_EQ(reports.error().chain()[1].rfind("sqlite error ", 0), 0u) << reports.error().chain_text();

  // A state directory that cannot be created fails before the store is opened.
  write_file(root_ / "blocker", "x");
  env_.set("VANTREL_STATE_DIR", (root_ / "blocker" / "state").string());
  reports = run_sync_cycle(request(now_ms()));
  ASSERT_FALSE(reports.ok());
  EXPECT_NE(reports.error().message(), "open cursor store");
}

// The cycle's log is folded into the database when it ends, whether it ends well or
// fails at a later source: no log beside the store is left to fill a disk. A connection
// the test holds keeps SQLite from deleting the log as the cycle's last one closes.
TEST_F(CycleTest, NoLogIsLeftBesideTheStoreWhenACycleEnds) {
  struct Case {
    const char* name;
    bool cursor_store_unreadable;
  };
  for (const Case c : {Case{"clean cycle", false}, Case{"the Cursor source fails", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path state =
        root_ / (std::string("state-") + (c.cursor_store_unreadable ? "failing" : "clean"));
    env_.set("VANTREL_STATE_DIR", state.string());
    if (c.cursor_store_unreadable)
      write_file(cursor_db(), "not a database, but long enough to be read as one");
    save_connection(state);
    auto held_conn = collector_sync::cursor::open_connection(state / "cursors-org-1.sqlite3");
    ASSERT_TRUE(held_conn.ok());
    auto held = collector_sync::cursor::CursorStore::init(std::move(held_conn).value(), "org-1");
    ASSERT_TRUE(held.ok());

    const auto reports = run_sync_cycle(request(now_ms()));
    EXPECT_EQ(reports.ok(), !c.cursor_store_unreadable);
    EXPECT_EQ(server_.requests().size(), c.cursor_store_unreadable ? 4u : 2u);
    const fs::path log = state / "cursors-org-1.sqlite3-wal";
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_GT(fs::file_size(state / "cursors-org-1.sqlite3"), 0u);
  }
}

// Claude Code transcripts "t{first}" .. of `prompts` short prompts each: every prompt
// is a fact, and every file a unit.
void write_sessions(const fs::path& home, int first, int count, int prompts) {
  for (int f = first; f < first + count; ++f) {
    std::string text;
    for (int m = 0; m < prompts; ++m) {
      text += R"({"type":"user","sessionId":"s)" + std::to_string(f) + R"(","uuid":"m)" + std::to_string(f) +
              "-" + std::to_string(m) + R"(","timestamp":"2025-11-29T15:00:00Z","message":{"content":")" +
              std::string(200, 'x') + "\"}}\n";
    }
    write_file(home / ".claude/projects/many" / ("t" + std::to_string(f) + ".jsonl"), text);
  }
}

// A disk of its own mounted on a directory for one scope: a tmpfs of `bytes`. Mounting
// needs root; mounted() says whether it worked.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ =
        ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] std::uint64_t free_bytes() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(at_.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A first cycle over 4,000 units writes a store of about 7 MB. On a state directory of
// 18 MiB it must leave room for the cycles after it: a log that grew to several times
// the store would fill the disk before the cycle could fold it.
TEST_F(CycleTest, AFirstCycleThatFitsOnASmallDiskLeavesTheNextCyclesWorking) {
  const SmallDisk disk(root_ / "state", 18 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
  // The disk hides the state directory the fixture connected.
  save_connection(root_ / "state");
  write_sessions(root_ / "home", 0, 4000, 10);

  const std::int64_t now = now_ms();
  auto reports = run_sync_cycle(request(now));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[0].second, (SourceReport{std::nullopt, 4002, 4002, 4002, 0, false}));
  const fs::path log = root_ / "state" / "cursors-org-1.sqlite3-wal";
  EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0);
  EXPECT_GT(disk.free_bytes(), 4u * 1024 * 1024);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    write_sessions(root_ / "home", 4000 + round, 1, 10);
    reports = run_sync_cycle(request(now + round));
    ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
    EXPECT_EQ((*reports)[0].second.advanced, 1u);
    EXPECT_EQ((*reports)[0].second.failed, 0u);
    EXPECT_EQ(store().last_complete_sync_at_ms().value(), now + round);
  }
}

// The message facts of every recorded upload.
std::set<std::string> posted_messages(TestServer& server) {
  std::set<std::string> out;
  json::Parser parser;
  for (const auto& recorded : server.requests()) {
    const auto body = parser.parse(recorded.body);
    for (const auto& fact : *json::array(json::get(json::get(*body, "facts"), "messages"))) {
      // The fixture's Codex messages carry no message id.
      if (const auto id = json::text(json::get(fact, "vendor_message_id"))) out.emplace(*id);
    }
  }
  return out;
}

// The same 4,000 units on a state directory with room for less than twice their store:
// the first cycle fills the disk with its log and cannot fold it. A later cycle could
// still read the store, and would post batches whose cursors it then cannot write, every
// cycle until room is made. It ends before it sends anything instead; once there is room
// the next cycle sends what was never recorded, and nothing is lost.
TEST_F(CycleTest, ACycleWhoseStoreCannotTakeItsWritesSendsNothingUntilThereIsRoom) {
  const SmallDisk disk(root_ / "state", 32 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
  save_connection(root_ / "state");
  write_sessions(root_ / "home", 0, 4000, 10);
  {
    std::ofstream filler(root_ / "state" / "filler", std::ios::binary);
    const std::string chunk(64 * 1024, 'f');
    while (disk.free_bytes() > 10 * 1024 * 1024) filler.write(chunk.data(), chunk.size()).flush();
  }
  const Warn quiet = [](std::string_view) {};
  const std::int64_t now = now_ms();
  // Whether it fails or gets through with what fits, it leaves no room.
  (void)run_sync_cycle(request(now), {}, quiet);
  const std::size_t after_first = server_.requests().size();
  ASSERT_GT(after_first, 0u);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto reports = run_sync_cycle(request(now + round), {}, quiet);
    ASSERT_FALSE(reports.ok());
    EXPECT_EQ(reports.error().message(), "open cursor store");
    EXPECT_NE(reports.error().chain_text().find("cursor store sqlite error: "), std::string::npos);
    EXPECT_NE(reports.error().chain_text().find("database or disk is full"), std::string::npos)
        << reports.error().chain_text();
    EXPECT_EQ(server_.requests().size(), after_first);
  }

  fs::remove(root_ / "state" / "filler");
  const auto reports = run_sync_cycle(request(now + 3));
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[0].second.failed, 0u);
  EXPECT_FALSE((*reports)[0].second.halted);
  // Every fact went out, those the first cycle did not record once more, and the store
  // holds them all: a further cycle has nothing to send.
  const auto posted = posted_messages(server_);
  int missing = 0;
  for (int f = 0; f < 4000; ++f) {
    for (int m = 0; m < 10; ++m)
      missing += posted.count("m" + std::to_string(f) + "-" + std::to_string(m)) == 0;
  }
  EXPECT_EQ(missing, 0);
  const std::size_t before_last = server_.requests().size();
  ASSERT_TRUE(run_sync_cycle(request(now + 4)).ok());
  EXPECT_EQ(server_.requests().size(), before_last);
}

// A cycle whose log cannot be folded because the database cannot grow keeps its own
// outcome and tells why; the next cycle that can fold does, and tells nothing.
TEST_F(CycleTest, ALogThatCannotBeFoldedIsToldWithItsErrorAndFoldedLater) {
  write_sessions(root_ / "home", 0, 200, 10);
  const std::int64_t now = now_ms();
  ASSERT_TRUE(run_sync_cycle(request(now)).ok());
  const fs::path db = root_ / "state" / "cursors-org-1.sqlite3";
  const fs::path log = db.string() + "-wal";

  std::vector<std::string> told;
  const Warn warn = [&](std::string_view message) { told.emplace_back(message); };
  // New facts that need new pages in the database, while their log stays smaller
  // than the database is.
  write_sessions(root_ / "home", 200, 1, 100);
  {
    const FileSizeLimit limit(fs::file_size(db));
    const auto reports = run_sync_cycle(request(now + 1), {}, warn);
    ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
    EXPECT_EQ((*reports)[0].second.advanced, 1u);
    // Read while the limit holds, so that closing this last connection cannot fold the
    // log either.
    EXPECT_EQ(store().last_complete_sync_at_ms().value(), now + 1);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("fold cursor store log: cursor store sqlite error: sqlite error ", 0), 0u)
      << told[0];
  EXPECT_NE(told[0].find("I/O error"), std::string::npos) << told[0];
  ASSERT_TRUE(fs::exists(log));
  EXPECT_GT(fs::file_size(log), 0u);

  told.clear();
  const auto reports = run_sync_cycle(request(now + 2), {}, warn);
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(!fs::exists(log) || fs::file_size(log) == 0);
}

// Takes CAP_DAC_OVERRIDE out of this thread's effective set for one scope, so that a
// file's write permission holds for root too; threads started meanwhile inherit that.
class FileModesApply {
 public:
  FileModesApply() {
    EXPECT_EQ(syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    EXPECT_EQ(syscall(SYS_capset, &header_, reduced), 0);
  }
  ~FileModesApply() { EXPECT_EQ(syscall(SYS_capset, &header_, saved_), 0); }
  FileModesApply(const FileModesApply&) = delete;
  FileModesApply& operator=(const FileModesApply&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// A cursor database the cycle could not write would have every batch posted and then
// its cursors lost: the cycle stops where the store is opened.
TEST_F(CycleTest, AReadOnlyCursorDatabaseFailsTheCycleBeforeAnythingIsSent) {
  store();  // creates the database
  fs::permissions(root_ / "state" / "cursors-org-1.sqlite3",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const FileModesApply modes_apply;
  const auto reports = run_sync_cycle(request(now_ms()));
  EXPECT_EQ(server_.requests().size(), 0u);
  ASSERT_FALSE(reports.ok());
  EXPECT_EQ(reports.error().message(), "open cursor store") << reports.error().chain_text();
  ASSERT_EQ(reports.error().chain().size(), 2u) << reports.error().chain_text();
  EXPECT_NE(reports.error().chain()[1].find("read-only"), std::string::npos) << reports.error().chain_text();
}

// What the shell runs: the cycle over its own client and state directory.
TEST_F(CycleTest, RunsOverAnInjectedClientAndStateDirectory) {
  class Accepting final : public collector_api_client::client::IngestClient {
   public:
    collector_contracts::error::Result<collector_api_client::client::IngestAccepted,
                                       collector_api_client::client::IngestError>
    post(const collector_api_client::client::PreparedIngest& request,
         const collector_api_client::client::CancelToken*) override {
      const std::lock_guard lock(mutex);
      sources.push_back(request.batch.source);
      return collector_api_client::client::IngestAccepted{1, 0};
    }
    std::mutex mutex;
    std::vector<AgentSource> sources;
  } client;
  const connection::Paths paths{root_ / "injected-state"};
  save_connection(paths.root);
  auto reports = run_sync_cycle_with(request(now_ms()), paths, client);
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  EXPECT_EQ((*reports)[0].second, (SourceReport{std::nullopt, 2, 2, 2, 0, false}));
  EXPECT_EQ(client.sources, (std::vector<AgentSource>{AgentSource::Claude, AgentSource::Codex}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::exists(paths.cursor_db("org-1")));
  EXPECT_FALSE(fs::exists(root_ / "state" / "cursors-org-1.sqlite3"));
}

// Per-user state: after a cycle nobody else can list the state directory or read a
// file in it (the cursor database and its journal included), whatever the umask.
TEST_F(CycleTest, LeavesTheStateDirectoryPrivate) {
  const mode_t old_mask = ::umask(022);
  fs::permissions(root_ / "state", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  auto reports = run_sync_cycle(request(now_ms()));
  ::umask(old_mask);
  ASSERT_TRUE(reports.ok()) << reports.error().chain_text();
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root_ / "state"), 0700u);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "state")) {
    EXPECT_EQ(mode(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_GE(files, 1u);
}

}  // namespace
}  // namespace collector_embedder::sync
