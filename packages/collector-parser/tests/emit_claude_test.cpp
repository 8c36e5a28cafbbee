#include "collector_parser/emit_claude.hpp"

#include <gtest/gtest.h>

#include "collector_parser/assemble.hpp"
#include "collector_parser/claude_usage.hpp"
#include "vantrel_test/golden.hpp"

namespace collector_parser::emit_claude {
namespace {

namespace json = collector_contracts::json;
namespace enums = collector_contracts::enums;
using collector_contracts::facts::AgentMessageFact;

using vantrel_test::records_of;

SessionContext context() {
  SessionContext ctx;
  ctx.vendor_session_id = "sess";
  ctx.vendor_started_at = 1000;
  ctx.agent_id = "agent-1";
  ctx.normalized_git_remote = "github.com/o/r";
  ctx.repo_path_fallback = "r";
  ctx.git_branch = "main";
  ctx.git_head_sha = "abc";
  ctx.repo_root = "/src/r";
  ctx.agent_depth = 1;
  return ctx;
}

TEST(ClaudeMessages, OneReplyOverSeveralRecordsTakesTheLastUsage) {
  const auto records = records_of({
      R"({"type":"assistant","timestamp":"1970-01-01T00:00:01Z","message":{"id":"m1","model":"first"}})",
      R"({"type":"assistant","timestamp":"1970-01-01T00:00:02Z","isSidechain":true,)"
      R"("message":{"id":"m1","model":"second","usage":{"input_tokens":1,"output_tokens":3}}})",
      R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":1,"output_tokens":278}}})",
  });
  const auto facts = claude_message_facts(records, context());
  ASSERT_EQ(facts.size(), 1u);
  const AgentMessageFact& f = facts[0];
  EXPECT_EQ(f.event_at, 1000);
  EXPECT_EQ(f.model, "first");
  EXPECT_FALSE(f.is_sidechain);
  EXPECT_EQ(f.input_tokens, 1);
  EXPECT_EQ(f.output_tokens, 278);
  EXPECT_EQ(f.token_coverage, enums::TokenCoverage::Full);
  EXPECT_EQ(f.cache_coverage, enums::CacheCoverage::Full);
  EXPECT_EQ(f.vendor_message_id, "m1");
  // Context fields reach the fact.
  EXPECT_EQ(f.vendor_session_id, "sess");
  EXPECT_EQ(f.agent_id, "agent-1");
  EXPECT_EQ(f.agent_depth, 1);
  EXPECT_EQ(f.normalized_git_remote, "github.com/o/r");
  EXPECT_EQ(f.repo_path_fallback, "r");
  EXPECT_EQ(f.git_branch, "main");
  EXPECT_EQ(f.git_head_sha, "abc");
  EXPECT_EQ(f.vendor_started_at, 1000);
  EXPECT_EQ(f.dropped_sensitive, 0);
}

TEST(ClaudeMessages, UsageIsMatchedByIdAcrossTheUnitAndAnyRecordType) {
  const auto records = records_of({
      R"({"type":"assistant","message":{"id":"m1"}})",
      R"({"type":"user","message":{"content":"hi"}})",
      R"({"type":"progress","message":{"id":"m1","usage":{"output_tokens":9}}})",
  });
  const auto facts = claude_message_facts(records, context());
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].output_tokens, 9);
  EXPECT_EQ(facts[0].token_coverage, enums::TokenCoverage::Full);
}

TEST(ClaudeMessages, NoUsageMeansMissingCoverageAndZeroCounts) {
  const auto records = records_of({R"({"type":"assistant","message":{"id":"m1","model":"x"}})",
                                   R"({"type":"assistant","message":{"id":"m2","usage":{}}})"});
  const auto facts = claude_message_facts(records, context());
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].token_coverage, enums::TokenCoverage::Missing);
  EXPECT_EQ(facts[0].cache_coverage, enums::CacheCoverage::Missing);
  EXPECT_EQ(facts[0].input_tokens, 0);
  EXPECT_EQ(facts[1].token_coverage, enums::TokenCoverage::Full);
  EXPECT_EQ(facts[1].cache_coverage, enums::CacheCoverage::Full);
  EXPECT_EQ(facts[1].output_tokens, 0);
}

TEST(ClaudeUsage, Counts) {
  struct Case {
    const char* usage;
    std::int64_t input, cache_creation, five_min, one_hour;
  };
  const Case cases[] = {
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":50}})", 0, 150, 100,
       50},
      {R"({"cache_creation_input_tokens":2.5,"cache_creation":{"ephemeral_5m_input_tokens":100,)"
       R"("ephemeral_1h_input_tokens":50}})",
       0, 150, 100, 50},
      {R"({"cache_creation_input_tokens":7,"cache_creation":{"ephemeral_5m_input_tokens":100}})", 0, 7, 100,
       0},
      {R"({"input_tokens":-5})", -5, 0, 0, 0},
      {R"({"input_tokens":123456789012345678901234})", 0, 0, 0, 0},
      {R"({"input_tokens":9223372036854775808})", 0, 0, 0, 0},
      {R"({"input_tokens":"5","cache_creation":"x"})", 0, 0, 0, 0},
      // The fallback sum saturates instead of overflowing.
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":9223372036854775807,"ephemeral_1h_input_tokens":1}})",
       0, INT64_MAX, INT64_MAX, 1},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":-9223372036854775808,"ephemeral_1h_input_tokens":-1}})",
       0, INT64_MIN, INT64_MIN, -1},
  };
  json::Parser parser;
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"message":{"id":"m","usage":)") + c.usage + "}}";
    const auto record = parser.parse(line);
    ASSERT_TRUE(record) << line;
    const auto usage = claude_usage::message_usage(*record);
    ASSERT_TRUE(usage) << line;
    EXPECT_EQ(usage->message_id, "m");
    EXPECT_EQ(usage->input_tokens, c.input) << c.usage;
    EXPECT_EQ(usage->cache_creation_tokens, c.cache_creation) << c.usage;
    EXPECT_EQ(usage->cache_creation_5m_tokens, c.five_min) << c.usage;
    EXPECT_EQ(usage->cache_creation_1h_tokens, c.one_hour) << c.usage;
    EXPECT_EQ(usage->reasoning_tokens, 0);
  }
}

TEST(ClaudeUsage, NothingWithoutMessageIdOrUsageObject) {
  json::Parser parser;
  for (const char* line :
       {R"([])", R"({"message":"x"})", R"({"message":{"usage":{}}})", R"({"message":{"id":5,"usage":{}}})",
        R"({"message":{"id":"m","usage":[]}})", R"({"message":{"id":"m"}})"}) {
    EXPECT_FALSE(claude_usage::message_usage(*parser.parse(line)).has_value()) << line;
  }
}

TEST(ClaudeMessages, SpawnMarksTheWholeReply) {
  const auto records = records_of({
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"x"}]}})",
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","name":"Task"}]}})",
      R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","name":"task"}]}})",
      R"({"type":"assistant","message":{"id":"m3","content":[{"type":"tool_use","name":"Agents"}]}})",
      R"({"type":"assistant","message":{"id":"m4","content":["x",{"type":"tool_use","name":"Agent"}]}})",
  });
  const auto facts = claude_message_facts(records, context());
  ASSERT_EQ(facts.size(), 4u);
  EXPECT_TRUE(facts[0].is_subagent_spawn);
  EXPECT_FALSE(facts[1].is_subagent_spawn);
  EXPECT_FALSE(facts[2].is_subagent_spawn);
  EXPECT_TRUE(facts[3].is_subagent_spawn);
}

TEST(ClaudeMessages, WhichRecordsGiveFactsAndTurnNumbers) {
  const auto records = records_of({
      R"({"type":"summary","summary":"s"})",
      R"({"type":"user","uuid":"u1","message":{"content":""}})",
      R"({"type":"assistant","message":{"model":"no id"}})",
      R"({"type":"user","uuid":"u2","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})",
      R"({"type":"system","message":{"id":"sys"}})",
      R"({"message":{"id":"none","content":"x"}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result"},{"type":"text","text":"t"}]}})",
      R"({"type":"assistant","message":{"id":"m1"}})",
      R"({"type":"user","uuid":"u3","message":{}})",
      R"({"type":"user","uuid":"u4","message":{"content":[]}})",
      R"({"type":"user","uuid":"u5","message":{"content":5}})",
      R"({"type":"user","uuid":"u6","isSidechain":"true","message":{"content":"again"}})",
  });
  const auto facts = claude_message_facts(records, context());
  ASSERT_EQ(facts.size(), 4u);
  EXPECT_EQ(facts[0].vendor_message_id, "u1");
  EXPECT_EQ(facts[0].role, enums::Role::User);
  EXPECT_EQ(facts[0].model, "");
  EXPECT_EQ(facts[1].vendor_message_id, std::nullopt);
  EXPECT_EQ(facts[2].vendor_message_id, "m1");
  EXPECT_EQ(facts[2].role, enums::Role::Assistant);
  EXPECT_EQ(facts[3].vendor_message_id, "u6");
  EXPECT_FALSE(facts[3].is_sidechain);
  for (std::size_t i = 0; i < facts.size(); ++i) EXPECT_EQ(facts[i].turn_index, static_cast<std::int64_t>(i));
}

TEST(ClaudeMessages, EventTimeFallbacksAndSidechain) {
  const auto records = records_of({
      R"({"type":"user","timestamp":"2024-01-01T10:00:00Z","isSidechain":true,"message":{"content":"a"}})",
      R"({"type":"user","timestamp":"yesterday","message":{"content":"b"}})",
      R"({"type":"user","timestamp":17,"message":{"content":"c"}})",
  });
  auto ctx = context();
  auto facts = claude_message_facts(records, ctx);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].event_at, 1704103200000);
  EXPECT_TRUE(facts[0].is_sidechain);
  EXPECT_EQ(facts[1].event_at, 1000);
  EXPECT_EQ(facts[2].event_at, 1000);
  ctx.vendor_started_at.reset();
  facts = claude_message_facts(records, ctx);
  EXPECT_EQ(facts[1].event_at, 0);
  EXPECT_EQ(facts[1].vendor_started_at, std::nullopt);
}

// Real transcripts: a main session whose reply is spread over four records, and a
// subagent sidechain file.
TEST(ClaudeMessagesGolden, RealTranscripts) {
  for (const std::string name : {"claude_main_session_v2.0.55", "claude_subagent_sidechain_v2.0.55"}) {
    const auto records = vantrel_test::read_records(name + ".jsonl");
    SessionContext ctx;
    ctx.vendor_session_id = "a7da6a22-facc-4fcd-8bab-f83c87862004";
    ctx.vendor_started_at = 1764429418437;
    ctx.repo_path_fallback = "deep-manifest";
    ctx.git_branch = "master";
    ctx.repo_root = "/src/deep-manifest";
    const auto facts = assemble::session_facts(enums::AgentSource::Claude, records, ctx);
    vantrel_test::expect_golden(name + ".expected", vantrel_test::render(facts));
  }
}

}  // namespace
}  // namespace collector_parser::emit_claude
