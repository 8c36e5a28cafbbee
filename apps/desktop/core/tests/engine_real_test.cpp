// The engine over the real ports: the real cycle driver against a loopback ingest
// service, a temporary home with real transcripts and a temporary state directory.
#include <gtest/gtest.h>

#include "collector_embedder/connection.hpp"
#include "fakes.hpp"
#include "vantrel_desktop/engine.hpp"
#include "vantrel_test/ingest_server.hpp"
#include "vantrel_test/samples.hpp"

namespace vantrel_desktop::engine {
namespace {

using vantrel_test::ScriptedReply;
using TestServer = vantrel_test::IngestServer;
using state::SyncStatus;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// A home with one Claude Code transcript and a state directory whose saved connection
// points at the loopback service.
struct RealHome {
  explicit RealHome(const TestServer& server) {
    env.set("HOME", (dir.path() / "home").string());
    env.unset("USERPROFILE");
    env.unset("XDG_CONFIG_HOME");
    env.set("VANTREL_STATE_DIR", (dir.path() / "state").string());
    env.set("VANTREL_COLLECTOR_SECRET", "secret-1");
    const collector_embedder::connection::Paths paths{dir.path() / "state"};
    EXPECT_TRUE(paths.ensure().ok());
    EXPECT_TRUE(
        paths.save_connection({"org-1", "collector-1", "https://site.example.test", server.url(), 0}).ok());
    testing::write_file(dir.path() / "home/.claude/projects/-src-app/session.jsonl",
                        read_file(vantrel_test::sample_path("claude_main_session_v2.0.55.jsonl")));
  }

  const TempDir dir;
  ScopedEnv env;
};

TEST(RealEngine, SyncsAgainstALoopbackIngestService) {
  testing::LogCapture logs("info");
  TestServer server;
  server.script({ScriptedReply(202, R"({"sessions":1,"skipped_conflict":0})")});
  const RealHome home(server);
  const TempDir& dir = home.dir;

  const state::AppStateBus bus;
  const settings::SettingsFile file(dir.path() / "app" / "settings.json");
  std::filesystem::create_directories(file.path().parent_path());
  std::optional<Started> engine(engine::start(bus, file, Deps::system()));
  ASSERT_TRUE(testing::eventually([&] { return bus.snapshot().claude_code_files == 1; }));
  EXPECT_EQ(bus.snapshot().org_id, "org-1");
  ASSERT_TRUE(engine->handle.send(EngineCommand::StartSyncing).ok());

  ASSERT_TRUE(server.wait_for_requests(1));
  ASSERT_TRUE(testing::eventually([&] {
    return read_file(file.path()) == "{\n  \"syncing\": true,\n  \"backfilled\": true\n}";
  })) << read_file(file.path());
  EXPECT_TRUE(testing::eventually([&] { return bus.snapshot().sync == SyncStatus::watching(); }));
  engine.reset();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_NE(requests[0].body.find("\"collector_batch_id\":\"desktop-"), std::string::npos);
  auto finished = logs.find("sync cycle finished");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->fields["advanced"], "1");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.raw.find("secret-1"), std::string::npos);
}

// The service's reason or detail may be as long as its 1 MiB reply; the failed cycle's log
// line and the status it leaves quote its start and stay short.
TEST(RealEngine, TheServicesLongTextsAreQuotedShortInTheLogAndStatus) {
  constexpr std::size_t kShortBytes = 1024;
  const std::string long_text = "the service's text begins here " + std::string(1'000'000 - 31, 'x');
  struct Case {
    int status;
    std::string body;
    std::string shown;  // the start of what the log and the status show
  };
  const Case cases[] = {
      {401, R"({"reason":")" + long_text + R"("})", "unauthorized: " + long_text.substr(0, 150)},
      {426, R"({"detail":")" + long_text + R"(","min_desktop_version":"9.0"})",
       "upgrade required: " + long_text.substr(0, 150)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::LogCapture logs("info");
    TestServer server;
    server.script({ScriptedReply(c.status, c.body)});
    const RealHome home(server);
    const state::AppStateBus bus;
    settings::Settings settings{true, false};

    run_cycle(bus, settings, Deps::system());

    ASSERT_EQ(server.requests().size(), 1U);
    auto failed = logs.find("sync cycle failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_LE(failed->raw.size(), kShortBytes);
    EXPECT_TRUE(failed->fields["first_error"].starts_with(c.shown)) << failed->fields["first_error"];
    for (const auto& line : logs.lines())
      EXPECT_LE(line.raw.size(), kShortBytes) << line.message.value_or("");
    const SyncStatus status = bus.snapshot().sync;
    EXPECT_EQ(status.kind, SyncStatus::Kind::Error);
    EXPECT_LE(status.message.size(), kShortBytes);
    EXPECT_TRUE(status.message.starts_with(c.shown)) << status.message;
    EXPECT_FALSE(settings.backfilled);
  }
}

}  // namespace
}  // namespace vantrel_desktop::engine
