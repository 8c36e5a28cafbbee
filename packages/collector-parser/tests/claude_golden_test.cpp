// Whole Claude Code transcripts in, the five fact lists out, byte for byte against the
// expected files (VANTREL_UPDATE_GOLDEN=1 rewrites them). Each small fixture is named
// after the behaviour it pins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "collector_parser/assemble.hpp"
#include "vantrel_test/golden.hpp"

namespace collector_parser {
namespace {

using collector_contracts::enums::AgentSource;

SessionContext fixture_context() {
  SessionContext ctx;
  ctx.vendor_session_id = "s-fixture";
  ctx.vendor_started_at = 1735725600000;  // 2025-01-01T10:00:00Z
  ctx.repo_path_fallback = "repo";
  ctx.repo_root = "/work/repo";
  return ctx;
}

void expect_fixture(const std::filesystem::path& input, const std::string& golden,
                    const SessionContext& ctx) {
  const auto records = vantrel_test::records_in(vantrel_test::read_file(input));
  ASSERT_FALSE(records.empty()) << input;
  vantrel_test::expect_golden(
      golden + ".expected", vantrel_test::render(assemble::session_facts(AgentSource::Claude, records, ctx)));
}

// Every small fixture beside its golden; the real samples take contexts of their own.
TEST(ClaudeGolden, BehaviourFixtures) {
  for (const auto& golden : vantrel_test::golden_cases("claude_", vantrel_test::GoldenInputs::FixturesOnly)) {
    for (const auto& input : golden.inputs) {
      SCOPED_TRACE(input.filename().string());
      expect_fixture(input, golden.name, fixture_context());
    }
  }
}

// A real Edit call on Windows: drive-letter paths made relative to a drive-letter root.
TEST(ClaudeGolden, RealEditToolOnWindows) {
  SessionContext ctx;
  ctx.vendor_session_id = "88a8d761-7b9a-4bf1-a8ca-c1febe6bf358";
  ctx.repo_path_fallback = "claude-code-log";
  ctx.git_branch = "dev/fold-ui-horizontal";
  ctx.repo_root = "e:\\Workspace\\src\\github\\claude-code-log";
  expect_fixture(vantrel_test::sample_path("claude_edit_tool_v2.0.46.jsonl"), "claude_edit_tool_v2.0.46",
                 ctx);
}

}  // namespace
}  // namespace collector_parser
