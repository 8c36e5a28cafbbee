/*
 * Checks the engine's connection and source refreshes against the real connection record and a
 * fake source port. The connection refresh copies the stored organisation id into the state bus,
 * and the source refresh copies per-tool file counts. Each test points the state directory or home
 * variables at a temporary directory, runs one refresh, and then reads the bus snapshot, its
 * version and the captured log lines. When a refresh fails or has no home to read from, the bus
 * version must stay the same, so observers see no update.
 */
#include <gtest/gtest.h>

#include "collector_embedder/connection.hpp"
#include "fakes.hpp"
#include "vantrel_desktop/commands.hpp"
#include "vantrel_desktop/engine.hpp"

namespace vantrel_desktop {
namespace {

using state::AppState;
using state::AppStateBus;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The real connection record in a temporary state directory.
class ConnectionQueries : public ::testing::Test {
 protected:
  // record_ is bound before this runs, so these tests rely on the record resolving the state
  // directory at each query.
  void SetUp() override { env_.set("VANTREL_STATE_DIR", dir_.path().string()); }
  std::filesystem::path file() const { return dir_.path() / "connection.json"; }

  TempDir dir_;
  ScopedEnv env_;
  LogCapture logs_;
  ports::ConnectionRecord& record_ = ports::system_connection_record();
  AppStateBus bus_;
};

TEST_F(ConnectionQueries, NoRecord) {
  // A stale id is seeded to show that an absent record clears it to nullopt, unlike the malformed
  // case below, which keeps it.
  bus_.modify([](AppState& s) { s.org_id = "org-old"; });
  EXPECT_FALSE(commands::is_connected(record_));
  engine::refresh_connection(bus_, record_);
  EXPECT_EQ(bus_.snapshot().org_id, std::nullopt);
  // A missing file means not connected, with no warning.
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(ConnectionQueries, ASavedRecord) {
  // The record is saved through the collector's own path helper, so the test covers the on-disk
  // format that the record reads.
  ASSERT_TRUE(collector_embedder::connection::Paths{dir_.path()}
                  .save_connection(testing::connection_for("org-7"))
                  .ok());
  EXPECT_TRUE(commands::is_connected(record_));
  engine::refresh_connection(bus_, record_);
  EXPECT_EQ(bus_.snapshot().org_id, "org-7");
}

TEST_F(ConnectionQueries, AMalformedRecord) {
  write_file(file(), "{\"org_id\": 5}");
  bus_.modify([](AppState& s) { s.org_id = "org-old"; });
  EXPECT_FALSE(commands::is_connected(record_));
  EXPECT_TRUE(logs_.lines().empty());  // the predicate logs nothing
  // Comparing versions proves the failed refresh published nothing, not merely that it wrote back
  // the same value.
  const auto version = bus_.version();
  engine::refresh_connection(bus_, record_);
  EXPECT_EQ(bus_.snapshot().org_id, "org-old");
  EXPECT_EQ(bus_.version(), version);
  auto line = logs_.find("failed to read connection state");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "WARN");
  EXPECT_EQ(line->target, "vantrel_desktop_lib::engine");
  EXPECT_EQ(line->fields["error"], "parse " + file().string());  // without its causes
}

TEST(SourceQueries, CountsComeFromTheSyncHome) {
  const TempDir dir;
  ScopedEnv env;
  const auto profile = dir.path() / "profile";
  write_file(profile / ".claude/projects/p/a.jsonl", "{}\n");
  write_file(profile / ".claude/projects/p/b.jsonl", "{}\n");
  write_file(profile / ".codex/sessions/2026/01/01/r.jsonl", "{}\n");
  // HOME is removed so the sync home must come from USERPROFILE; the expected counts of 2 and 1
  // match the files written under .claude/projects and .codex/sessions.
  env.unset("HOME");
  env.set("USERPROFILE", profile.string());
  const AppStateBus bus;
  engine::refresh_sources(bus, ports::system_sources());
  EXPECT_EQ(bus.snapshot().claude_code_files, 2U);
  EXPECT_EQ(bus.snapshot().codex_files, 1U);

  // Neither variable: nothing changes.
  env.unset("USERPROFILE");
  testing::FakeSources sources;
  const auto version = bus.version();
  engine::refresh_sources(bus, sources);
  EXPECT_EQ(bus.version(), version);
  // The fake records each home it is asked about, so an empty list shows the refresh stopped
  // before querying any source.
  EXPECT_TRUE(sources.homes().empty());
}

TEST(SourceQueries, ACountBeyond32BitsKeepsItsLowBits) {
  ScopedEnv env;
  env.set("HOME", "/home/tester");
  testing::FakeSources sources;
  // 2^32 + 5 keeps only its low 32 bits, which is 5, and 0xFFFFFFFF is the largest count that
  // passes through unchanged.
  sources.set((std::uint64_t{1} << 32) + 5, 0xFFFFFFFFULL);
  const AppStateBus bus;
  engine::refresh_sources(bus, sources);
  EXPECT_EQ(bus.snapshot().claude_code_files, 5U);
  EXPECT_EQ(bus.snapshot().codex_files, 0xFFFFFFFFU);
}

}  // namespace
}  // namespace vantrel_desktop
