#include <gtest/gtest.h>

#include "collector_sync/claude_session.hpp"
#include "collector_sync/codex_session.hpp"

namespace collector_sync {
namespace {

namespace json = collector_contracts::json;
using collector_parser::SessionFields;

std::vector<json::Value> records_of(std::initializer_list<const char*> lines) {
  json::Parser parser;
  std::vector<json::Value> out;
  for (const char* line : lines) out.push_back(*parser.parse(line));
  return out;
}

TEST(ClaudeSessionFields, EachFieldFromTheFirstRecordThatHasIt) {
  const auto fields = claude_session::claude_session_fields(records_of({
      R"("not an object")",
      R"({"sessionId":"  ","cwd":"  /work/app ","timestamp":"2025-01-02T00:00:05Z"})",
      R"({"sessionId":" s-1 ","agentId":7,"gitBranch":"","timestamp":"2025-01-02T00:00:01Z"})",
      R"({"sessionId":"s-2","agentId":"a-1","gitBranch":"main","timestamp":"bad"})",
      R"({"timestamp":"2025-01-02T00:00:03+00:00","cwd":"/other"})",
  }));
  EXPECT_EQ(fields.session_id, "s-1");
  EXPECT_EQ(fields.agent_id, "a-1");
  EXPECT_EQ(fields.cwd, "/work/app");
  EXPECT_EQ(fields.git_branch, "main");
  EXPECT_EQ(fields.started_at_ms, 1735776001000);
}

TEST(ClaudeSessionFields, NothingUsableLeavesFieldsEmpty) {
  const auto fields = claude_session::claude_session_fields(
      records_of({R"({"timestamp":"2025-01-02 00:00:01"})", R"([{"sessionId":"inside-array"}])"}));
  EXPECT_EQ(fields, SessionFields{});
}

TEST(AgentDepth, OnlyAnExactSubagentsPiece) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"/h/.claude/projects/p/s/subagents/agent-1.jsonl", 1},
      {"C:\\h\\p\\subagents\\a.jsonl", 1},
      {"/h/p/subagents", 1},
      {"/h/p/subagents-x/a.jsonl", 0},
      {"/h/p/Subagents/a.jsonl", 0},
      {"/h/p/a.jsonl", 0},
      {"", 0},
  };
  for (const auto& [path, depth] : cases) {
    EXPECT_EQ(claude_session::agent_depth_from_transcript_path(path), depth) << path;
  }
}

TEST(CodexSessionFields, FromTheSessionMetaPayload) {
  const auto session = codex_session::codex_session_fields(records_of({
      R"({"timestamp":"2025-01-02T00:00:00Z","type":"other"})",
      R"({"timestamp":"2025-01-02T00:00:09Z","type":"session_meta","payload":{"id":" c-1 ",
          "cwd":"/work/app","timestamp":"2025-01-02T00:00:07Z",
          "git":{"repository_url":"git@h:t/a.git","branch":" dev ","commit_hash":"abc123"}}})",
      R"({"type":"session_meta","payload":{"id":"second","cwd":"/ignored"}})",
  }));
  EXPECT_EQ(session.fields.session_id, "c-1");
  EXPECT_EQ(session.fields.agent_id, "");
  EXPECT_EQ(session.fields.cwd, "/work/app");
  EXPECT_EQ(session.fields.git_branch, "dev");
  EXPECT_EQ(session.fields.started_at_ms, 1735776007000);
  EXPECT_EQ(session.git, (git::GitMetadata{"/work/app", "git@h:t/a.git", "dev"}));
  EXPECT_EQ(session.head_commit, "abc123");
}

TEST(CodexSessionFields, FallbacksAndMissingPieces) {
  struct Case {
    const char* name;
    std::vector<json::Value> records;
    codex_session::CodexSession expected;
  };
  const auto earliest = std::optional<std::int64_t>(1735776000000);
  std::vector<Case> cases;
  cases.push_back(
      {"no session_meta",
       records_of({R"({"timestamp":"2025-01-02T00:00:05Z"})", R"({"timestamp":"2025-01-02T00:00:00Z"})"}),
       {SessionFields{earliest, "", "", std::nullopt, std::nullopt}, std::nullopt, std::nullopt}});
  cases.push_back(
      {"payload not an object",
       records_of({R"({"timestamp":"2025-01-02T00:00:00Z","type":"session_meta","payload":[1]})"}),
       {SessionFields{earliest, "", "", std::nullopt, std::nullopt}, std::nullopt, std::nullopt}});
  cases.push_back({"only a commit: no git facts, but the head commit",
                   records_of({R"({"timestamp":"2025-01-02T00:00:00Z","type":"session_meta",
                      "payload":{"id":"  ","cwd":"/w","timestamp":"nope","git":{"commit_hash":"c0ffee"}}})"}),
                   {SessionFields{earliest, "", "", "/w", std::nullopt}, std::nullopt, "c0ffee"}});
  cases.push_back(
      {"a URL without cwd gives an empty top level",
       records_of({R"({"type":"session_meta","payload":{"git":{"repository_url":"https://h/t/a"}}})"}),
       {SessionFields{}, git::GitMetadata{"", "https://h/t/a", std::nullopt}, std::nullopt}});
  cases.push_back({"git not an object, id not a string",
                   records_of({R"({"type":"session_meta","payload":{"id":5,"git":"x","cwd":"/w"}})"}),
                   {SessionFields{std::nullopt, "", "", "/w", std::nullopt}, std::nullopt, std::nullopt}});
  for (const auto& c : cases) {
    EXPECT_EQ(codex_session::codex_session_fields(c.records), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace collector_sync
