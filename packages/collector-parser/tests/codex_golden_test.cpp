// Whole Codex rollouts in, the five fact lists out, byte for byte against the expected
// files (VANTREL_UPDATE_GOLDEN=1 rewrites them). Each small rollout is named after the
// behaviour it pins; the comment beside it says what that is.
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
  ctx.normalized_git_remote = "github.com/acme/widgets";
  ctx.repo_path_fallback = "repo";
  ctx.git_branch = "main";
  ctx.git_head_sha = "0123456789abcdef0123456789abcdef01234567";
  ctx.repo_root = "/work/repo";
  return ctx;
}

void expect_fixture(const std::string& name, const std::string& expected) {
  const auto records = vantrel_test::read_records(name + ".jsonl");
  ASSERT_FALSE(records.empty()) << name;
  vantrel_test::expect_golden(expected + ".expected", vantrel_test::render(assemble::session_facts(
                                                          AgentSource::Codex, records, fixture_context())));
}

TEST(CodexGolden, Rollouts) {
  for (const std::string name : {
           // Real: a subagent's two token counts with one cumulative total give one turn.
           "codex_reemitted_token_count",
           // Real: a forked session with two session_meta lines and a line that is not JSON;
           // the parent's replayed turns with large totals give no facts, the live turn
           // keeps its own number and usage.
           "codex_fork_replay_malformed",
           // A token count re-emitted with the same total makes no second turn, and the
           // assistant records before a count take no turn of their own.
           "codex_token_count_reemitted",
           // A lower total takes the event's last-call usage (none: zero tokens, "missing")
           // and becomes the reference the next count is measured against.
           "codex_lower_total_takes_last_usage",
           // A turn's model is the one current at its record, also when the turn is appended
           // later; a turn_context without a model keeps the current one.
           "codex_model_change_before_token_count",
           // An output before its call still pairs (negative time: no duration), the later of
           // two outputs wins, untimed records get no duration, bad arguments give no command.
           "codex_output_before_call",
           // A failed apply_patch still yields its file events; object, raw and input-less
           // arguments; CRLF, blank-path, lower-case and rename headers; the PR link once.
           "codex_apply_patch_failed_output",
           // session_meta repeated with its tools and their keys reordered gives no new
           // snapshot; a changed tool set does; blank instructions and empty tools give none.
           "codex_session_meta_tools_reordered",
       }) {
    SCOPED_TRACE(name);
    expect_fixture(name, name);
  }
}

// Codex writes a tool call as a "function_call" with JSON arguments or, in newer rollouts,
// as a "custom_tool_call" whose input is the tool's own text (for apply_patch the patch
// itself), answered by an output of the same form. One rollout of two patches and a
// command, written in the old form, in the new form and with calls of both, gives the
// same facts: the tool events, the file events and the PR link found in a tool output.
TEST(CodexGolden, ToolCallFormsGiveTheSameFacts) {
  for (const std::string name :
       {"codex_tool_calls_function", "codex_tool_calls_custom", "codex_tool_calls_mixed"}) {
    SCOPED_TRACE(name);
    expect_fixture(name, "codex_tool_calls");
  }
}

}  // namespace
}  // namespace collector_parser
