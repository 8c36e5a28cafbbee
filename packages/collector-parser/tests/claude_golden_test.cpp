// Whole Claude Code transcripts in, the five fact lists out, byte for byte against the
// expected files (VANTREL_UPDATE_GOLDEN=1 rewrites them). Each small fixture is named
// after the behaviour it pins.
#include <gtest/gtest.h>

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

void expect_fixture(const std::string& name, const SessionContext& ctx) {
  const auto records = vantrel_test::read_records(name + ".jsonl");
  ASSERT_FALSE(records.empty()) << name;
  vantrel_test::expect_golden(
      name + ".expected", vantrel_test::render(assemble::session_facts(AgentSource::Claude, records, ctx)));
}

TEST(ClaudeGolden, BehaviourFixtures) {
  for (const std::string name : {
           "claude_tool_last_result_wins",
           "claude_tool_interrupted_is_unknown",
           "claude_tool_success_keeps_stderr_out",
           "claude_tool_idless_call_takes_index",
           "claude_file_read_without_path_takes_index",
           "claude_pr_link_refused_candidate_swallows",
       }) {
    SCOPED_TRACE(name);
    expect_fixture(name, fixture_context());
  }
}

// A real Edit call on Windows: drive-letter paths made relative to a drive-letter root.
TEST(ClaudeGolden, RealEditToolOnWindows) {
  SessionContext ctx;
  ctx.vendor_session_id = "88a8d761-7b9a-4bf1-a8ca-c1febe6bf358";
  ctx.repo_path_fallback = "claude-code-log";
  ctx.git_branch = "dev/fold-ui-horizontal";
  ctx.repo_root = "e:\\Workspace\\src\\github\\claude-code-log";
  expect_fixture("claude_edit_tool_v2.0.46", ctx);
}

}  // namespace
}  // namespace collector_parser
