// Whole Codex rollouts in, the five fact lists out, byte for byte against the expected
// files (VANTREL_UPDATE_GOLDEN=1 rewrites them). Each small rollout is named after the
// behaviour it pins; the list above the test says what that is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collector_parser/assemble.hpp"
#include "vantrel_test/golden.hpp"

namespace collector_parser {
namespace {

using collector_contracts::enums::AgentSource;
using ::testing::ElementsAre;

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

void expect_fixture(const std::filesystem::path& input, const std::string& golden) {
  const auto records = vantrel_test::records_in(vantrel_test::read_file(input));
  ASSERT_FALSE(records.empty()) << input;
  vantrel_test::expect_golden(golden + ".expected", vantrel_test::render(assemble::session_facts(
                                                        AgentSource::Codex, records, fixture_context())));
}

// Every golden beside its rollout (or the real sample of its name) and what it pins:
// - codex_reemitted_token_count (real): a subagent's two token counts with one cumulative
//   total give one turn.
// - codex_fork_replay_malformed (real): a forked session with two session_meta lines and a
//   line that is not JSON; the parent's replayed turns with large totals give no facts, the
//   live turn keeps its own number and usage.
// - codex_token_count_reemitted: a token count re-emitted with the same total makes no
//   second turn, and the assistant records before a count take no turn of their own.
// - codex_lower_total_takes_last_usage: a lower total takes the event's last-call usage
//   (none: zero tokens, "missing") and becomes the reference the next count is measured
//   against.
// - codex_model_change_before_token_count: a turn's model is the one current at its record,
//   also when the turn is appended later; a turn_context without a model keeps the current
//   one.
// - codex_output_before_call: an output before its call still pairs (negative time: no
//   duration), the later of two outputs wins, untimed records get no duration, bad
//   arguments give no command.
// - codex_apply_patch_failed_output: a failed apply_patch still yields its file events;
//   object, raw and input-less arguments; CRLF, blank-path, lower-case and rename headers;
//   the PR link once.
// - codex_session_meta_tools_reordered: session_meta repeated with its tools and their keys
//   reordered gives no new snapshot; a changed tool set does; blank instructions and empty
//   tools give none.
// A golden given by several forms of one rollout is the next test's.
TEST(CodexGolden, Rollouts) {
  for (const auto& golden : vantrel_test::golden_cases("codex_", vantrel_test::GoldenInputs::WithSamples)) {
    if (golden.inputs.size() != 1) continue;
    SCOPED_TRACE(golden.inputs[0].filename().string());
    expect_fixture(golden.inputs[0], golden.name);
  }
}

// Codex writes a tool call as a "function_call" with JSON arguments or, in newer rollouts,
// as a "custom_tool_call" whose input is the tool's own text (for apply_patch the patch
// itself), answered by an output of the same form. codex_tool_calls is one rollout of two
// patches and a command, written in the old form (_function), in the new form (_custom) and
// with calls of both (_mixed): each gives the same facts, the tool events, the file events
// and the PR link found in a tool output. So does every golden given by several forms.
TEST(CodexGolden, ToolCallFormsGiveTheSameFacts) {
  std::vector<std::string> tool_call_forms;
  for (const auto& golden : vantrel_test::golden_cases("codex_", vantrel_test::GoldenInputs::WithSamples)) {
    if (golden.inputs.size() < 2) continue;
    for (const auto& input : golden.inputs) {
      SCOPED_TRACE(input.filename().string());
      expect_fixture(input, golden.name);
      if (golden.name == "codex_tool_calls") tool_call_forms.push_back(input.filename().string());
    }
  }
  EXPECT_THAT(tool_call_forms, ElementsAre("codex_tool_calls_custom.jsonl", "codex_tool_calls_function.jsonl",
                                           "codex_tool_calls_mixed.jsonl"));
}

}  // namespace
}  // namespace collector_parser
