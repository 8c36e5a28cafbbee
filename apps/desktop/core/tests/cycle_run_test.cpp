/*
 * Tests run_cycle one call at a time over fakes. World seeds a saved org-1 connection, its
 * credential, source counts of 4 and 2, and a bus already watching under an older org id; run()
 * then hands run_cycle the bus, the settings and the fakes. The cases check that each failed
 * pre-check logs one line, sets its status and org id, and stops before the driver and the source
 * counts. They also check that the driver's report decides the log line, the final status and the
 * backfill flag, and what the request carries. Further cases cover how a thrown exception is
 * reported and that the credential reaches no log line or status.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes.hpp"
#include "vantrel_desktop/engine.hpp"

namespace vantrel_desktop::engine {
namespace {

using collector_contracts::enums::AgentSource;
using state::AppState;
using state::AppStateBus;
using state::SyncStatus;
namespace cerr = collector_contracts::error;
namespace sync = collector_embedder::sync;

// One run_cycle over fakes; the state starts watching with an older organisation id.
struct World {
  World() {
    // HOME is set and USERPROFILE cleared so the home directory is fixed; the request test sets
    // USERPROFILE to show it is used when HOME is absent.
    env.set("HOME", "/home/tester");
    env.unset("USERPROFILE");
    record.set(testing::connection_for("org-1"));
    keychain.put("org-1", "secret-1");
    sources.set(4, 2);
    bus.modify([](AppState& s) {
      s.sync = SyncStatus::watching();
      // An org id different from the connection's lets each test see whether run_cycle republished
      // it.
      s.org_id = "org-old";
    });
  }
  void answer(cerr::Result<sync::CycleReport> result) {
    // The result is captured by value, so the driver returns a copy on every call.
    driver.set([result](const sync::SyncRequest&) { return result; });
  }
  void run(bool backfilled = false) {
    // Written before each run so the test can read what this cycle sets, and so the request window
    // follows the flag passed in.
    settings.backfilled = backfilled;
    run_cycle(bus, settings, Deps{&record, &keychain, &sources, &driver, &clock, &random});
  }

  testing::ScopedEnv env;
  testing::LogCapture logs;
  testing::FakeConnectionRecord record;
  testing::FakeKeychain keychain;
  testing::FakeSources sources;
  testing::FakeCycleDriver driver;
  testing::FakeClock clock;
  testing::ScriptedRandom random;
  AppStateBus bus;
  // Syncing on, not yet backfilled.
  settings::Settings settings{true, false};
};

TEST(CycleRun, PreChecksEndTheCycleWithTheirLineAndStatus) {
  struct Case {
    std::string name;
    std::function<void(World&)> arrange;
    std::string line;  // "LEVEL message"
    std::optional<std::string> error_field;
    SyncStatus status;
    std::optional<std::string> org_id;
  };
  // The org id column shows how far each check got: an unreadable connection leaves the old id,
  // "not connected" clears it, and the later checks publish the connection's org before failing.
  // Only "not connected" and the two home rows leave the status watching.
  const Case cases[] = {
      {"connection unreadable", [](World& w) { w.record.fail("parse /state/connection.json"); },
       "ERROR sync skipped: connection read failed", "parse /state/connection.json",
       SyncStatus::error("connection read failed - sign in again"), "org-old"},
      {"not connected", [](World& w) { w.record.set(std::nullopt); }, "WARN sync skipped: not connected",
       std::nullopt, SyncStatus::watching(), std::nullopt},
      {"no ingest URL",
       [](World& w) {
         // A spaces-only ingest URL counts as missing; the site URL is replaced because the error
         // text quotes it.
         auto connection = testing::connection_for("org-2", "  ");
         connection.convex_url = "https://elsewhere.example.test";
         w.record.set(connection);
       },
       "WARN sync skipped: connection missing ingest URL",
       "connection is missing an ingest URL for https://elsewhere.example.test; reconnect to bind this "
       "collector "
       "to the correct ingest endpoint",
       SyncStatus::error("connection missing ingest URL - sign in again"), "org-2"},
      {"no credential", [](World& w) { (void)w.keychain.remove("org-1"); },
       "WARN sync skipped: no Collector Credential in keychain", std::nullopt,
       SyncStatus::error("no credential - sign in again"), "org-1"},
      {"keychain unreadable", [](World& w) { w.keychain.fail_loads(true); },
       "ERROR sync skipped: keychain read failed", "read Collector Credential from OS keychain",
       SyncStatus::error("keychain read failed - sign in again"), "org-1"},
      {"no home", [](World& w) { w.env.unset("HOME"); }, "ERROR sync skipped: no home directory",
       std::nullopt, SyncStatus::watching(), "org-1"},
      {"empty home counts as none",
       [](World& w) {
         // Both empty: an empty HOME counts as none, and an empty USERPROFILE is no fallback.
         w.env.set("HOME", "");
         w.env.set("USERPROFILE", "");
       },
       "ERROR sync skipped: no home directory", std::nullopt, SyncStatus::watching(), "org-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    const auto version = w.bus.version();
    w.run();
    // Exactly one line, so a pre-check logs nothing else.
    EXPECT_EQ(w.logs.messages(), std::vector<std::string>{c.line});
    auto line = w.logs.lines().at(0);
    EXPECT_EQ(line.target, "vantrel_desktop_lib::engine");
    if (c.error_field) {
      EXPECT_EQ(line.fields["error"], *c.error_field);
    } else {
      EXPECT_EQ(line.fields.count("error"), 0U);
    }
    const AppState state = w.bus.snapshot();
    EXPECT_EQ(state.sync, c.status);
    EXPECT_EQ(state.org_id, c.org_id);
    EXPECT_EQ(w.driver.finished(), 0U);
    // Pre-checks stop before the source counts are refreshed, unlike the crashed cycle below.
    EXPECT_TRUE(w.sources.homes().empty());  // the counts are not refreshed
    EXPECT_FALSE(w.settings.backfilled);
    if (c.name == "no ingest URL") {
      EXPECT_EQ(w.bus.version(), version + 2);  // one change, both fields
    }
  }
}

sync::SourceReport report(std::optional<std::string> first_error, std::uint32_t advanced,
                          std::uint32_t failed) {
  // One source's counts; the log line sums advanced and failed over all sources.
  sync::SourceReport out;
  out.first_error = std::move(first_error);
  out.advanced = advanced;
  out.failed = failed;
  return out;
}

TEST(CycleRun, TheReportDecidesLineStatusAndBackfill) {
  struct Case {
    std::string name;
    cerr::Result<sync::CycleReport> result;
    std::string line;
    std::map<std::string, std::string> fields;
    SyncStatus status;
    bool backfilled;
  };
  // No error text anywhere means clean, even with failed units, and only a clean report sets
  // backfilled; e.g. advanced 2+1+0 logs "3". With an error, the status stays watching if anything
  // advanced, or otherwise takes the first error in source order. A set-up failure shows only its
  // outermost context, and an empty report is clean.
  const Case cases[] = {
      {"clean",
       sync::CycleReport{{AgentSource::Claude, report(std::nullopt, 2, 0)},
                         {AgentSource::Codex, report(std::nullopt, 1, 0)},
                         {AgentSource::Cursor, report(std::nullopt, 0, 0)}},
       "INFO sync cycle finished",
       {{"advanced", "3"}, {"failed", "0"}},
       SyncStatus::watching(),
       true},
      {"failed units without an error text still count as clean",
       sync::CycleReport{{AgentSource::Claude, report(std::nullopt, 0, 4)}},
       "INFO sync cycle finished",
       {{"advanced", "0"}, {"failed", "4"}},
       SyncStatus::watching(),
       true},
      {"an error but something advanced",
       sync::CycleReport{{AgentSource::Claude, report("upload rejected", 0, 1)},
                         {AgentSource::Codex, report(std::nullopt, 3, 0)}},
       "WARN sync cycle failed",
       {{"advanced", "3"}, {"failed", "1"}, {"first_error", "upload rejected"}, {"setup_error", ""}},
       SyncStatus::watching(),
       false},
      {"nothing advanced: the first source's error wins",
       sync::CycleReport{{AgentSource::Claude, report("claude broke", 0, 1)},
                         {AgentSource::Codex, report("codex broke", 0, 2)},
                         {AgentSource::Cursor, report(std::nullopt, 0, 0)}},
       "WARN sync cycle failed",
       {{"advanced", "0"}, {"failed", "3"}, {"first_error", "claude broke"}, {"setup_error", ""}},
       SyncStatus::error("claude broke"),
       false},
      {"a later source's error when the first has none",
       sync::CycleReport{{AgentSource::Claude, report(std::nullopt, 0, 0)},
                         {AgentSource::Codex, report("unreadable transcript", 0, 1)}},
       "WARN sync cycle failed",
       {{"advanced", "0"}, {"failed", "1"}, {"first_error", "unreadable transcript"}, {"setup_error", ""}},
       SyncStatus::error("unreadable transcript"),
       false},
      {"the driver's set-up failed: its outermost message alone",
       cerr::Error("database is locked").context("open cursor store"),
       "WARN sync cycle failed",
       {{"advanced", "0"}, {"failed", "0"}, {"first_error", ""}, {"setup_error", "open cursor store"}},
       SyncStatus::error("open cursor store"),
       false},
      {"an empty list",
       sync::CycleReport{},
       "INFO sync cycle finished",
       {{"advanced", "0"}, {"failed", "0"}},
       SyncStatus::watching(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.answer(c.result);
    SyncStatus during;
    // Replaces the answer so the driver also records the status mid-cycle, which must read
    // syncing.
    w.driver.set([&](const sync::SyncRequest&) {
      during = w.bus.snapshot().sync;
      return c.result;
    });
    w.run();
    EXPECT_EQ(during, SyncStatus::syncing());
    ASSERT_EQ(w.logs.messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(w.logs.lines()[0].fields, c.fields);
    const AppState state = w.bus.snapshot();
    EXPECT_EQ(state.sync, c.status);
    // Once past the pre-checks, the org id and the source counts 4 and 2 are published whatever
    // the report says.
    EXPECT_EQ(state.org_id, "org-1");
    EXPECT_EQ(state.claude_code_files, 4U);
    EXPECT_EQ(state.codex_files, 2U);
    EXPECT_EQ(w.settings.backfilled, c.backfilled);
  }
}

TEST(CycleRun, TheRequestCarriesTheConnectionCredentialHomeAndWindow) {
  World w;
  w.env.unset("HOME");
  w.env.set("USERPROFILE", "/profiles/tester");
  // A run not yet backfilled asks for a week, and a backfilled run asks only for new data.
  w.run(false);
  w.run(true);
  const auto requests = w.driver.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].ingest_url, "https://ingest.example.test");
  EXPECT_EQ(requests[0].collector_secret, "secret-1");
  EXPECT_EQ(requests[0].org_id, "org-1");
  EXPECT_EQ(requests[0].home_dir, "/profiles/tester");
  EXPECT_EQ(requests[0].batch_label, "desktop");
  EXPECT_EQ(requests[0].now_ms, testing::FakeClock::kStartUnixMs);
  EXPECT_EQ(requests[0].window, sync::BackfillWindow::Week);
  EXPECT_EQ(requests[1].window, sync::BackfillWindow::Incremental);
  // The source counts are read from the same USERPROFILE home.
  EXPECT_EQ(w.sources.homes().back(), "/profiles/tester");
}

TEST(CycleRun, AnExceptionFromTheDriverIsACrashedCycle) {
  World w;
  w.driver.set([](const sync::SyncRequest&) -> cerr::Result<sync::CycleReport> {
    throw std::runtime_error("index out of range");
  });
  w.run();
  EXPECT_EQ(w.logs.messages(), std::vector<std::string>{"ERROR sync task panicked"});
  EXPECT_EQ(w.logs.lines()[0].fields["error"], "sync cycle threw an exception: index out of range");
  EXPECT_EQ(w.bus.snapshot().sync, SyncStatus::error("sync task crashed"));
  // A throw still refreshes the source counts once but leaves backfilled false.
  EXPECT_EQ(w.sources.homes().size(), 1U);  // the counts are refreshed
  EXPECT_FALSE(w.settings.backfilled);
}

TEST(CycleRun, TheCredentialAppearsInNoLineOrState) {
  World w;
  // A driver error is used because its text reaches both the log line and the status.
  w.answer(cerr::Error("refused").context("build ingest client"));
  w.run();
  for (const auto& line : w.logs.lines()) EXPECT_EQ(line.raw.find("secret-1"), std::string::npos);
  EXPECT_EQ(w.bus.snapshot().sync.message.find("secret-1"), std::string::npos);
}

}  // namespace
}  // namespace vantrel_desktop::engine
