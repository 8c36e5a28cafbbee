// Cursor bubbles in, session fields, repository hint and the four fact lists out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector_parser/cursor_records.hpp"
#include "collector_parser/cursor_session.hpp"
#include "collector_parser/emit_cursor.hpp"
#include "collector_parser/emit_cursor_files.hpp"
#include "collector_parser/emit_cursor_tools.hpp"
#include "collector_parser/emit_pr_links.hpp"
#include "vantrel_test/golden.hpp"

namespace collector_parser {
namespace {

namespace json = collector_contracts::json;
namespace enums = collector_contracts::enums;
using vantrel_test::records_of;

// Parses one line through records_of and moves the first record out of the temporary vector.
json::Value one(std::string_view line) { return std::move(records_of({line}).front()); }

// A bubble carrying a tool call whose "params" text holds `params` (a JSON object).
std::string tool_bubble(std::string_view name, std::string_view params, std::string_view extra = "") {
  // Backslash-escapes only quotes and backslashes so params can sit inside the JSON string of
  // "params"; for example {"a":"b"} becomes {\"a\":\"b\"}.
  std::string escaped;
  for (const char c : params) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // extra is spliced right after the params member, so callers start it with a comma; the closing
  // braces end toolFormerData and then the bubble, and bubbleId is always "b".
  return std::string(R"({"type":2,"bubbleId":"b","toolFormerData":{"name":")") + std::string(name) +
         R"(","params":")" + escaped + "\"" + std::string(extra) + "}}";
}

TEST(CursorToolBlock, ReadsTheCallAndItsTextualParams) {
  // A toolFormerData that is not an object, or a record that is not an object, yields no block.
  EXPECT_FALSE(cursor_records::tool_block(one(R"({"toolFormerData":"x"})")));
  EXPECT_FALSE(cursor_records::tool_block(one(R"([{"toolFormerData":{}}])")));

  const json::Value full = one(
      R"({"toolFormerData":{"name":"run_terminal_cmd","status":"completed","toolCallId":"c1","result":"ok",)"
      R"("params":"{\"command\":\"ls -la\",\"targetFile\":\"/r/a.txt\",\"effectiveUri\":\"file:///r/b\"}"}})");
  const auto block = cursor_records::tool_block(full);
  ASSERT_TRUE(block);
  // targetFile wins over effectiveUri for the path, and the command comes out of the params text;
  // the braces list path, command, name, status, tool call id and result.
  EXPECT_EQ(*block,
            (cursor_records::ToolBlock{"/r/a.txt", "ls -la", "run_terminal_cmd", "completed", "c1", "ok"}));

  struct Case {
    const char* params;  // the raw JSON of the "params" member
    std::optional<std::string> path;
    std::optional<std::string> command;
  };
  // Without a targetFile, effectiveUri is taken as the path as is, with its scheme kept.
  const Case cases[] = {
      {R"("{\"effectiveUri\":\"file:///r/b\"}")", "file:///r/b", std::nullopt},
      // A present "targetFile" decides, even when it is not text.
      {R"("{\"targetFile\":null,\"effectiveUri\":\"/r/b\"}")", std::nullopt, std::nullopt},
      {R"("{\"targetFile\":7,\"effectiveUri\":\"/r/b\"}")", std::nullopt, std::nullopt},
      // Only a text holding an object is read.
      {R"({"targetFile":"/r/a","command":"ls"})", std::nullopt, std::nullopt},
      {R"("[\"/r/a\"]")", std::nullopt, std::nullopt},
      {R"("{not json")", std::nullopt, std::nullopt},
      {R"("{\"command\":[\"ls\"]}")", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each call has a numeric status and no toolCallId, so every case also checks that a non-text
    // status reads as empty and the id stays absent.
    const auto b = cursor_records::tool_block(
        one(std::string(R"({"toolFormerData":{"name":"n","status":3,"params":)") + c.params + "}}"));
    // A block exists even when params cannot be read; only the path and the command go missing.
    ASSERT_TRUE(b) << c.params;
    EXPECT_EQ(b->path, c.path) << c.params;
    EXPECT_EQ(b->command, c.command) << c.params;
    EXPECT_EQ(b->name, "n");
    EXPECT_EQ(b->status, "");
    EXPECT_FALSE(b->tool_call_id);
  }
}

TEST(CursorSessionFields, ComeFromTheFirstBubbleOnly) {
  using cursor_session::CursorSessionFields;
  struct Case {
    std::vector<std::string_view> bubbles;
    CursorSessionFields expected;
  };
  // Expected fields are start time, composer id and model. A model of "default" or null becomes
  // empty, a fractional or text start time is dropped, and a later bubble never fills what the
  // first one lacks.
  const Case cases[] = {
      {{R"({"__composer_id":"c1","__model":"gpt-5","__started_at":1735689600000})"},
       {1735689600000, "c1", "gpt-5"}},
      {{R"({"__composer_id":"c1","__model":"default"})"}, {std::nullopt, "c1", ""}},
      {{R"({"__composer_id":"c1","__model":null,"__started_at":1.5})"}, {std::nullopt, "c1", ""}},
      {{R"({"__started_at":"1735689600000"})", R"({"__composer_id":"later"})"}, {std::nullopt, "", ""}},
      {{R"({})", R"({"__composer_id":"later"})"}, {std::nullopt, "", ""}},
      {{R"([1])"}, {std::nullopt, "", ""}},
      {{}, {std::nullopt, "", ""}},
  };
  for (const Case& c : cases) {
    std::vector<json::Value> records;
    for (const auto line : c.bubbles) records.push_back(one(line));
    // The bubble count is the only label printed for a failing case.
    EXPECT_EQ(cursor_session::cursor_session_fields(records), c.expected) << c.bubbles.size();
  }
}

TEST(CursorRepoHint, IsTheCommonDirectoryOfAbsoluteToolPaths) {
  struct Case {
    std::vector<std::string> paths;  // each the "targetFile" of one tool bubble
    std::optional<std::string> expected;
  };
  // The hint is the longest common directory of the absolute paths, compared component by
  // component on '/'. Trailing slashes are trimmed before the last component is dropped as the
  // file name, and a common directory of only the root gives no hint.
  const Case cases[] = {
      {{"/home/dev/proj/src/lib/a.rs", "/home/dev/proj/README.md"}, "/home/dev/proj"},
      {{"/home/dev/proj/a.rs"}, "/home/dev/proj"},
      {{"/home/dev/proj/sub///"}, "/home/dev/proj"},
      {{"/home/dev/a.rs", "/etc/hosts"}, std::nullopt},
      {{"/a.rs"}, std::nullopt},
      {{"/"}, std::nullopt},
      // Doubled slashes keep their empty components.
      {{"/home//dev/a", "/home//dev/b"}, "/home//dev"},
      {{"/home//dev/a", "/home/dev/b"}, "/home"},
      // Relative paths and URIs do not count.
      {{"src/a.rs", "file:///home/dev/proj/a.rs", "/home/dev/proj/b/c.rs"}, "/home/dev/proj/b"},
      {{"src/a.rs"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<json::Value> records;
    // A tool-free text bubble comes first in every case, so the hint has to skip records without a
    // tool call.
    records.push_back(one(R"({"type":1,"text":"no tool here"})"));
    for (const auto& path : c.paths) {
      records.push_back(one(tool_bubble("read_file", R"({"targetFile":")" + path + "\"}")));
    }
    EXPECT_EQ(cursor_session::cursor_repo_hint(records), c.expected) << c.paths.front();
  }
}

// Supplies the fallback session id and start time for bubbles without their own, and the repo_root
// that file paths are made relative to.
SessionContext context() {
  SessionContext ctx;
  ctx.vendor_session_id = "ctx-session";
  ctx.vendor_started_at = 1735689000000;
  ctx.repo_root = "/home/dev/proj";
  ctx.repo_path_fallback = "proj";
  return ctx;
}

TEST(CursorMessages, OnlyUserAndSpeakingAssistantBubbles) {
  // Only type 1, or type 2 with non-empty text or thinking, becomes a message. A type 1 bubble
  // counts even with empty text. a3 has only a tool call, the next has empty thinking, and type 3,
  // text, fractional and negative types are skipped.
  const auto records = records_of({
      R"({"type":1,"bubbleId":"u1","text":"","createdAt":1735689600000,"__composer_id":"c1","__model":"default"})",
      R"({"type":2,"bubbleId":"a1","text":"done","createdAt":"2025-01-01T00:00:00Z","tokenCount":{"inputTokens":0,"outputTokens":12}})",
      R"({"type":2,"bubbleId":"a2","text":"","thinking":{"text":"hmm"},"createdAt":1.5,"tokenCount":{"inputTokens":0,"outputTokens":0}})",
      R"({"type":2,"bubbleId":"a3","text":"","toolFormerData":{"name":"read_file"}})",
      R"({"type":2,"text":"","thinking":{"text":""}})",
      R"({"type":3,"text":"other"})",
      R"({"type":"1","text":"typed as text"})",
      R"({"type":1.0,"text":"a fraction"})",
      R"({"type":-1,"text":"negative"})",
      R"({"type":1,"tokenCount":7})",
  });
  const auto facts = emit_cursor::cursor_message_facts(records, context());
  ASSERT_EQ(facts.size(), 4u);

  // Each bubble's own __composer_id sets its session id; a1 has none, so it takes the context's.
  EXPECT_EQ(facts[0].vendor_session_id, "c1");
  EXPECT_EQ(facts[0].vendor_message_id, "u1");
  EXPECT_EQ(facts[0].role, enums::Role::User);
  EXPECT_EQ(facts[0].model, "default");  // the session's model drops it, the fact keeps it
  EXPECT_EQ(facts[0].event_at, 1735689600000);
  // A bubble without tokenCount has Missing coverage.
  EXPECT_EQ(facts[0].token_coverage, enums::TokenCoverage::Missing);

  EXPECT_EQ(facts[1].vendor_session_id, "ctx-session");
  EXPECT_EQ(facts[1].role, enums::Role::Assistant);
  EXPECT_EQ(facts[1].event_at, 1735689600000);  // the same instant as text
  EXPECT_EQ(facts[1].output_tokens, 12);
  // One non-zero count gives Partial; a2, with both counts zero, is Missing.
  EXPECT_EQ(facts[1].token_coverage, enums::TokenCoverage::Partial);
  // a1 has no __model, so its model is empty.
  EXPECT_EQ(facts[1].model, "");

  EXPECT_EQ(facts[2].vendor_message_id, "a2");
  EXPECT_EQ(facts[2].event_at, 1735689000000);  // a fractional time falls back to the start
  EXPECT_EQ(facts[2].token_coverage, enums::TokenCoverage::Missing);

  EXPECT_EQ(facts[3].vendor_message_id, std::nullopt);
  // The last bubble has no bubbleId and a non-object tokenCount, yet input tokens read as 0 rather
  // than absent.
  EXPECT_EQ(facts[3].input_tokens, 0);
  // turn_index counts emitted messages only, so skipped bubbles leave no gaps.
  for (std::size_t i = 0; i < facts.size(); ++i) {
    EXPECT_EQ(facts[i].turn_index, static_cast<std::int64_t>(i));
    EXPECT_EQ(facts[i].cache_coverage, enums::CacheCoverage::Missing);
    EXPECT_EQ(facts[i].repo_path_fallback, "proj");
    EXPECT_EQ(facts[i].vendor_started_at, 1735689000000);
  }

  SessionContext no_start = context();
  no_start.vendor_started_at.reset();
  // With no start time in the context either, a bubble without createdAt gets event_at 0.
  EXPECT_EQ(emit_cursor::cursor_message_facts(records_of({R"({"type":1})"}), no_start)[0].event_at, 0);
}

TEST(CursorFiles, OperationRulesInOrder) {
  using enums::FileOperation;
  struct Case {
    const char* name;
    std::optional<FileOperation> expected;
  };
  // Names match without regard to case, as READ_FILE and createDirectory show. create_then_delete
  // gives Delete, so the delete rule is tried before the create rule. A name that matches no rule,
  // empty included, gives no operation.
  const Case cases[] = {
      {"read_file", FileOperation::Read},
      {"READ_FILE", FileOperation::Read},
      {"multi_edit", FileOperation::Edit},
      {"search_replace", FileOperation::Edit},
      {"write", FileOperation::Edit},
      {"delete_file", FileOperation::Delete},
      {"create_then_delete", FileOperation::Delete},
      {"new_file", FileOperation::Create},
      {"createDirectory", FileOperation::Create},
      {"run_terminal_cmd", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(emit_cursor_files::operation_of(c.name), c.expected) << c.name;
}

TEST(CursorTools, StatusCommandAndIndependentIndices) {
  // The fourth bubble's call has a status and params but no name.
  const auto records = records_of({
      tool_bubble("read_file", R"({"targetFile":"/home/dev/proj/src/a.rs"})",
                  R"(,"status":"completed","toolCallId":"t1")"),
      tool_bubble("run_terminal_cmd", R"({"command":"git status"})",
                  R"(,"status":"error","result":"fatal: not a git repository")"),
      tool_bubble("edit_file", R"({"effectiveUri":"/tmp/elsewhere.txt"})",
                  R"(,"status":"Error","result":"boom")"),
      R"({"type":2,"toolFormerData":{"status":"completed","params":"{\"targetFile\":\"/home/dev/proj/x\"}"}})",
      tool_bubble("codebase_search", R"({"query":"x"})", R"(,"status":"error")"),
  });
  const auto tools = emit_cursor_tools::cursor_tool_facts(records, context());
  // The nameless call is dropped, so four facts remain, and source_block_index numbers only the
  // emitted tools, 0 to 3.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].tool_name, "read_file");
  EXPECT_EQ(tools[0].tool_use_id, "t1");
  EXPECT_EQ(tools[0].status, enums::ToolStatus::Success);
  EXPECT_EQ(tools[0].error_excerpt, "");
  // The read path does not appear here; it shows up in the file facts below.
  EXPECT_TRUE(tools[0].repo_relative_paths.empty());

  EXPECT_EQ(tools[1].status, enums::ToolStatus::Failure);
  // The command is split as classify_command does, giving git and status.
  EXPECT_EQ(tools[1].command_program, "git");
  EXPECT_EQ(tools[1].command_subcommand, "status");
  EXPECT_EQ(tools[1].command_excerpt, "git status");
  EXPECT_EQ(tools[1].error_excerpt, "fatal: not a git repository");
  EXPECT_EQ(tools[1].tool_use_id, std::nullopt);

  EXPECT_EQ(tools[2].status, enums::ToolStatus::Unknown);  // the status text is case-sensitive
  EXPECT_EQ(tools[2].error_excerpt, "");
  EXPECT_EQ(tools[3].status, enums::ToolStatus::Failure);  // an error without a result
  EXPECT_EQ(tools[3].error_excerpt, "");
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].source_block_index, static_cast<std::int64_t>(i));
    // None of these bubbles yields an exit code.
    EXPECT_EQ(tools[i].exit_code, std::nullopt);
  }

  // The nameless call makes no tool event and, matching no rule, no file event either.
  const auto files = emit_cursor_files::cursor_file_facts(records, context());
  // run_terminal_cmd and codebase_search map to no operation, so only the read and the edit
  // remain.
  ASSERT_EQ(files.size(), 2u);
  // Paths under repo_root become relative. The edit's /tmp/elsewhere.txt lies outside it and
  // becomes outside_repo.
  EXPECT_EQ(files[0].normalized_repo_path, "src/a.rs");
  EXPECT_EQ(files[0].operation, enums::FileOperation::Read);
  // File indices count file facts only, separately from the tool indices.
  EXPECT_EQ(files[0].source_block_index, 0);
  EXPECT_EQ(files[1].normalized_repo_path, "outside_repo");  // a failed edit is still an edit
  EXPECT_EQ(files[1].operation, enums::FileOperation::Edit);
  EXPECT_EQ(files[1].source_block_index, 1);
  // The message id comes from bubbleId, which tool_bubble always sets to "b".
  EXPECT_EQ(files[1].vendor_message_id, "b");
}

TEST(CursorTools, NoSecretReachesAToolEvent) {
  // A token-shaped value, placed in both the command and the error result.
  const std::string token = std::string("ghp_") + std::string(36, 'a');
  const auto records = records_of({
      tool_bubble("run_terminal_cmd", R"({"command":"curl -H 'Authorization: token )" + token + R"(' x"})",
                  R"(,"status":"error","result":"denied for )" + token + "\""),
  });
  const auto tools = emit_cursor_tools::cursor_tool_facts(records, context());
  ASSERT_EQ(tools.size(), 1u);
  // Checks the serialized fact, so no field at all may keep the token.
  const std::string wire = collector_contracts::facts::to_json(tools[0]);
  EXPECT_EQ(wire.find(token), std::string::npos) << wire;
  // The command and the result each count as a drop, so the count is at least 2.
  EXPECT_GE(tools[0].dropped_sensitive, 2);
}

TEST(CursorLinks, TextThenToolResultPerBubble) {
  // a1 names the same pull request twice in different case and yields one text link, so URLs are
  // lowercased and deduplicated within a bubble; u1 repeats it in another bubble and still yields
  // a link.
  const auto records = records_of({
      R"({"type":2,"bubbleId":"a1","createdAt":1735689600000,"text":"see github.com/Acme/App/pull/7 and github.com/acme/app/pull/7",)"
      R"("toolFormerData":{"name":"run_terminal_cmd","result":"opened https://gitlab.com/g/s/p/-/merge_requests/3"}})",
      R"({"type":1,"bubbleId":"u1","createdAt":1.5,"text":"github.com/acme/app/pull/7"})",
      R"({"type":1,"text":""})",
      R"("github.com/acme/app/pull/9")",
  });
  const auto links = emit_pr_links::cursor_pr_link_facts(records, context());
  // The empty user bubble and the record that is a bare JSON string yield no link.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].url, "https://github.com/acme/app/pull/7");
  EXPECT_EQ(links[0].evidence, enums::Evidence::AssistantText);
  EXPECT_EQ(links[0].source_event_id, "a1");
  EXPECT_EQ(links[0].event_at, 1735689600000);
  // The owner keeps the nested group path.
  EXPECT_EQ(links[1].owner, "g/s");
  EXPECT_EQ(links[1].evidence, enums::Evidence::ToolOutput);
  EXPECT_EQ(links[2].evidence, enums::Evidence::TranscriptRecord);
  EXPECT_EQ(links[2].source_event_id, "u1");
  // u1's fractional createdAt falls back to the context start time.
  EXPECT_EQ(links[2].event_at, 1735689000000);
  EXPECT_EQ(links[2].stable_turn_index, 2);
}

}  // namespace
}  // namespace collector_parser
