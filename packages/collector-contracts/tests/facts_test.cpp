/*
 * Pins the exact JSON bytes written for each fact type and for the string, integer and enum
 * writers. The expected strings fix key order, the spelling of enum values, null for absent
 * optional members, and empty strings and zeros for unset ones. They also fix the escape rules, so
 * any change to these outputs breaks a test here.
 */
#include "collector_contracts/facts.hpp"

#include <gtest/gtest.h>

namespace collector_contracts::facts {
namespace {

// An empty unit still writes all five lists, in this fixed order, instead of leaving keys out.
TEST(FactsJson, EmptyUnitWritesFiveEmptyLists) {
  EXPECT_EQ(to_json(SessionFacts{}),
            R"({"messages":[],"tool_events":[],"file_events":[],"capability_snapshots":[],)"
            R"("pull_request_links":[]})");
}

// Only some members are set and the rest show their defaults. A negative input_tokens of -5 is
// written unchanged.
TEST(FactsJson, MessageFactWritesEveryKeyInOrderWithNullForAbsent) {
  AgentMessageFact fact;
  fact.vendor_session_id = "s1";
  fact.turn_index = 2;
  fact.role = enums::Role::Assistant;
  fact.event_at = 1704103200000;
  fact.model = "claude-x";
  fact.input_tokens = -5;
  fact.token_coverage = enums::TokenCoverage::Full;
  fact.cache_coverage = enums::CacheCoverage::Full;
  fact.is_subagent_spawn = true;
  EXPECT_EQ(to_json(fact),
            R"({"vendor_session_id":"s1","vendor_message_id":null,"turn_index":2,"role":"assistant",)"
            R"("event_at":1704103200000,"model":"claude-x","input_tokens":-5,"output_tokens":0,)"
            R"("cache_read_tokens":0,"cache_creation_tokens":0,"cache_creation_5m_tokens":0,)"
            R"("cache_creation_1h_tokens":0,"reasoning_tokens":0,"token_coverage":"full",)"
            R"("cache_coverage":"full","agent_depth":0,"is_subagent_spawn":true,"is_sidechain":false,)"
            R"("agent_id":"","normalized_git_remote":"","repo_path_fallback":"","git_branch":"",)"
            R"("git_head_sha":"","vendor_started_at":null,"dropped_sensitive":0})");
}

// The two-entry path list becomes a JSON array in the given order, while duration_ms and
// extracted_pr_number stay null because they are never set.
TEST(FactsJson, ToolEventWritesUnfilledMembersAndPathList) {
  AgentToolEventFact fact;
  fact.vendor_session_id = "s";
  fact.tool_use_id = "toolu_1";
  fact.tool_name = "Bash";
  fact.status = enums::ToolStatus::Failure;
  fact.error_category = enums::ErrorCategory::MissingFile;
  fact.error_category_coverage = enums::ErrorCategoryCoverage::Classified;
  fact.exit_code = 1;
  fact.navigation_kind = enums::NavigationKind::DirectoryChange;
  fact.repo_relative_paths = {"src/a.rs", "outside_repo"};
  fact.dropped_sensitive = 3;
  EXPECT_EQ(to_json(fact),
            R"({"vendor_session_id":"s","vendor_message_id":null,"tool_use_id":"toolu_1",)"
            R"("source_block_index":0,"event_at":0,"tool_name":"Bash","command_family":"",)"
            R"("command_program":"","command_subcommand":"","status":"failure",)"
            R"("error_category":"missing_file","error_category_coverage":"classified","exit_code":1,)"
            R"("duration_ms":null,"is_navigation":false,"navigation_kind":"directory_change",)"
            R"("navigation_hint_coverage":"not_applicable","navigation_path_hint":"",)"
            R"("navigation_pattern_hint":"","repo_relative_paths":["src/a.rs","outside_repo"],)"
            R"("extracted_provider":"","extracted_repo":"","extracted_pr_number":null,)"
            R"("command_excerpt":"","error_excerpt":"","extracted_subagent_agent_id":"",)"
            R"("extracted_subagent_model":"","extracted_subagent_input_tokens":0,)"
            R"("extracted_subagent_output_tokens":0,"extracted_subagent_cache_read_tokens":0,)"
            R"("extracted_subagent_cache_creation_tokens":0,"dropped_sensitive":3})");
}

// A negative event_at of -1 is written as is, and a set vendor_message_id appears as a string
// instead of null.
TEST(FactsJson, FileCapabilityAndLinkFacts) {
  AgentFileEventFact file;
  file.vendor_session_id = "s";
  file.vendor_message_id = "m";
  file.source_block_index = 4;
  file.normalized_repo_path = "a/b.txt";
  file.operation = enums::FileOperation::Rename;
  file.event_at = -1;
  EXPECT_EQ(to_json(file),
            R"({"vendor_session_id":"s","vendor_message_id":"m","source_block_index":4,)"
            R"("normalized_repo_path":"a/b.txt","operation":"rename","event_at":-1,"dropped_sensitive":0})");

  // content_hash is written as given, here a short text and not a full digest text.
  AgentCapabilitySnapshotFact cap;
  cap.vendor_session_id = "s";
  cap.capability_kind = enums::CapabilityKind::McpServers;
  cap.item_count = 2;
  cap.content_hash = "sha256:00";
  cap.redacted_label = "label";
  EXPECT_EQ(to_json(cap),
            R"({"vendor_session_id":"s","source_snapshot_id":null,"stable_turn_index":0,"event_at":0,)"
            R"("capability_kind":"mcp_servers","item_count":2,"total_size_bytes":0,)"
            R"("total_tokens_estimate":0,"content_hash":"sha256:00","redacted_label":"label",)"
            R"("dropped_sensitive":0})");

  // The URL is written with its slashes unescaped.
  AgentPullRequestLinkFact link;
  link.vendor_session_id = "s";
  link.source_event_id = "e";
  link.host = "example.com";
  link.owner = "o";
  link.repo = "r";
  link.number = 7;
  link.url = "https://example.com/o/r/pull/7";
  link.confidence = enums::Confidence::Medium;
  link.evidence = enums::Evidence::ToolOutput;
  EXPECT_EQ(to_json(link),
            R"({"vendor_session_id":"s","source_event_id":"e","stable_turn_index":0,"event_at":0,)"
            R"("host":"example.com","owner":"o","repo":"r","number":7,)"
            R"("url":"https://example.com/o/r/pull/7","confidence":"medium","evidence":"tool_output",)"
            R"("dropped_sensitive":0})");
}

TEST(FactsJson, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit lengths keep the embedded NUL of the nul case, which a plain literal would cut
  // off at that byte.
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"tab\there", R"("tab\there")"},
      {std::string("x\x01y", 3), R"("x\u0001y")"},
      {std::string("\x1f\x7f", 2), "\"\\u001f\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"/usr/caf\xc3\xa9", "\"/usr/caf\xc3\xa9\""},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"", R"("")"},
  };
  // The input is streamed after a failure, so the failing case is named.
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// INT64_MIN has 20 characters, well inside the 24-byte buffer of write_int, and its sign needs no
// special handling.
TEST(FactsJson, IntegersAtTheEdges) {
  std::string out;
  json::write_int(out, INT64_MIN);
  out += ' ';
  json::write_int(out, INT64_MAX);
  out += ' ';
  json::write_int(out, 0);
  EXPECT_EQ(out, "-9223372036854775808 9223372036854775807 0");
}

// Copies must write the same bytes, and a single changed member must change them.
TEST(FactsJson, EqualFactsWriteIdenticalBytes) {
  AgentMessageFact a;
  a.vendor_session_id = "s\"";
  a.model = "m\t";
  AgentMessageFact b = a;
  EXPECT_EQ(to_json(a), to_json(b));
  b.turn_index = 1;
  EXPECT_NE(to_json(a), to_json(b));
}

// Enum values use snake_case texts, and write_enum_json writes the text as a quoted JSON string.
TEST(FactsJson, EnumTexts) {
  EXPECT_EQ(enums::text(enums::AgentSource::Cursor), "cursor");
  EXPECT_EQ(enums::text(enums::ErrorCategory::OversizedRead), "oversized_read");
  EXPECT_EQ(enums::text(enums::ErrorCategory::Other), "other");
  EXPECT_EQ(enums::text(enums::NavigationHintCoverage::Unknown), "unknown");
  EXPECT_EQ(enums::text(enums::Evidence::TranscriptRecord), "transcript_record");
  std::string out;
  write_enum_json(out, enums::FileOperation::Delete);
  EXPECT_EQ(out, R"("delete")");
}

}  // namespace
}  // namespace collector_contracts::facts
