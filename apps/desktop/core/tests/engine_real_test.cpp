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

TEST(RealEngine, SyncsAgainstALoopbackIngestService) {
  const TempDir dir;
  ScopedEnv env;
  testing::LogCapture logs("info");
  TestServer server;
  server.script({ScriptedReply(202, R"({"sessions":1,"skipped_conflict":0})")});

  env.set("HOME", (dir.path() / "home").string());
  env.unset("USERPROFILE");
  env.unset("XDG_CONFIG_HOME");
  env.set("VANTREL_STATE_DIR", (dir.path() / "state").string());
  env.set("VANTREL_COLLECTOR_SECRET", "secret-1");
  const collector_embedder::connection::Paths paths{dir.path() / "state"};
  ASSERT_TRUE(paths.ensure().ok());
  ASSERT_TRUE(
      paths.save_connection({"org-1", "collector-1", "https://site.example.test", server.url(), 0}).ok());
  testing::write_file(dir.path() / "home/.claude/projects/-src-app/session.jsonl",
                      read_file(vantrel_test::sample_path("claude_main_session_v2.0.55.jsonl")));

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

}  // namespace
}  // namespace vantrel_desktop::engine
