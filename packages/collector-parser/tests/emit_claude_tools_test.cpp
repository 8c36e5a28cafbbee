#include "collector_parser/emit_claude_tools.hpp"

#include <gtest/gtest.h>

#include <string>

#include "collector_parser/emit_claude_files.hpp"
#include "collector_parser/tool_fold.hpp"

namespace collector_parser::emit_claude_tools {
namespace {

namespace json = collector_contracts::json;
using collector_contracts::enums::ToolStatus;

json::Value parse(std::string_view line) {
  json::Parser parser;
  auto value = parser.parse(line);
  EXPECT_TRUE(value.has_value()) << line;
  return value ? std::move(*value) : json::Value();
}

// Token-shaped texts are assembled here so the sources hold no literal credential.
const std::string kGithubToken = std::string("ghp_") + std::string(36, 'a');
const std::string kApiKey = std::string("sk-") + "live0123456789abcdefghij";
const std::string kAccessKey = std::string("AKIA") + "ABCDEFGHIJKLMNOP";

std::string call(std::string_view id, std::string_view name, std::string_view input) {
  return std::string(R"({"type":"tool_use","id":")") + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","input":)" + std::string(input) + "}";
}

// Tokens in the command (its words too), the error output, the path hint, the pattern
// hint, the file path and the tool name: none reaches any field of the tool event.
TEST(ClaudeTools, NoSecretReachesAToolEvent) {
  const std::vector<json::Value> records = {
      parse(R"({"type":"assistant","timestamp":"2025-01-01T10:00:00Z","message":{"id":"m1","content":[)" +
            call("t1", "Bash", R"({"command":"TOKEN=)" + kGithubToken + R"( make deploy"})") + "," +
            call("t2", "Bash", R"({"command":"grep -e )" + kAccessKey + R"( /home/alice/notes"})") + "," +
            call("t3", "Read", R"({"file_path":"/work/repo/alice@example.com.txt"})") + "," +
            call("t4", "mcp__mail__send_to_bob@example.com", R"({"command":"echo hi"})") + "]}}"),
      parse(
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,)"
          R"("content":"denied"}]},"toolUseResult":{"stderr":"key )" +
          kApiKey + R"( rejected for alice@example.com"}})"),
  };
  SessionContext ctx;
  ctx.repo_root = "/work/repo";
  const auto facts = claude_tool_facts(records, ctx);
  ASSERT_EQ(facts.size(), 4u);

  for (const auto& fact : facts) {
    std::string out;
    collector_contracts::facts::write_json(out, fact);
    for (const std::string_view secret :
         {std::string_view(kGithubToken), std::string_view(kApiKey), std::string_view(kAccessKey),
          std::string_view("alice"), std::string_view("bob@example.com")}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    }
    EXPECT_GT(fact.dropped_sensitive, 0) << out;
  }
  // The token empties the command excerpt, and with it every word of the command.
  EXPECT_EQ(facts[0].command_program, "");
  EXPECT_EQ(facts[0].command_subcommand, "");
  EXPECT_EQ(facts[0].command_excerpt, "");
  EXPECT_EQ(facts[1].status, ToolStatus::Failure);
  EXPECT_EQ(facts[1].error_excerpt, "");
  EXPECT_EQ(facts[1].navigation_pattern_hint, "");
  EXPECT_EQ(facts[1].navigation_path_hint, "/home/[REDACTED]/notes");
  EXPECT_EQ(facts[2].repo_relative_paths, std::vector<std::string>{"[REDACTED]"});
  EXPECT_EQ(facts[3].tool_name, "[REDACTED]");
  EXPECT_EQ(facts[3].dropped_sensitive, 1);
}

// Secrets that only their context gives away: the password of a URL, the token after
// "Bearer", a home directory whose leading "/" making the path relative removed.
TEST(ClaudeTools, NoPieceOfAContextualSecretSurvivesInAnyField) {
  const std::vector<json::Value> records = {
      parse(R"({"type":"assistant","message":{"id":"m1","content":[)" +
            call("t1", "Bash", R"({"command":"postgres://admin:hunter2@localhost:5432"})") + "," +
            call("t2", "Bash", R"({"command":"Bearer s3cr3tT0ken now"})") + "," +
            call("t3", "Read", R"({"file_path":"/home/alice/notes.txt"})") + "," +
            call("t4", "Read", R"({"file_path":"/home/alice/repo/src/main.rs"})") + "]}}"),
  };
  for (const std::string root : {"/", "/home/alice/repo"}) {
    SessionContext ctx;
    ctx.repo_root = root;
    const auto facts = claude_tool_facts(records, ctx);
    ASSERT_EQ(facts.size(), 4u);
    for (const auto& fact : facts) {
      std::string out;
      collector_contracts::facts::write_json(out, fact);
      for (const std::string_view secret : {"hunter2", "s3cr3tT0ken", "alice"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out << " (root " << root << ")";
      }
    }
    if (root == "/") {
      EXPECT_EQ(facts[2].repo_relative_paths, std::vector<std::string>{"home/[REDACTED]/notes.txt"});
    } else {
      // Inside the repository the relative path shows nothing the full path hid.
      EXPECT_EQ(facts[3].repo_relative_paths, std::vector<std::string>{"src/main.rs"});
    }
  }
}

// A repository below a home directory is where most users keep theirs: its paths are
// made relative first, exactly as for file events, and nothing of the root is masked.
TEST(ClaudeTools, PathInsideAHomeRepositoryIsTheFileEventsPath) {
  const struct {
    std::string_view path;  // below the root
    std::string_view expected;
  } cases[] = {
      {"", "."},
      {"/", "."},
      {"/src/a/../b.md", "src/b.md"},
      {"/src/./a.md", "src/a.md"},
      {"//src//a.md", "src/a.md"},
      {R"(\\a\\b.md)", "a/b.md"},  // a\b.md, escaped for JSON
      {"/src/main.rs", "src/main.rs"},
      {"/../other/x", "outside_repo"},
  };
  for (const std::string root : {"/home/alice/repo", "/Users/alice/repo"}) {
    for (const auto& c : cases) {
      const std::string path = root + std::string(c.path);
      const std::vector<json::Value> records = {
          parse(R"({"message":{"id":"m","content":[)" +
                call("t", "Edit", R"({"file_path":")" + path + R"("})") + "]}}"),
      };
      SessionContext ctx;
      ctx.repo_root = root;
      const auto tools = claude_tool_facts(records, ctx);
      const auto files = emit_claude_files::claude_file_facts(records, ctx);
      ASSERT_EQ(tools.size(), 1u);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(tools[0].repo_relative_paths, std::vector<std::string>{std::string(c.expected)}) << path;
      EXPECT_EQ(files[0].normalized_repo_path, c.expected) << path;
      EXPECT_EQ(tools[0].dropped_sensitive, 0) << path;
    }
  }
}

// Each secret adds 1 to the count, wherever it also shows up among the command words.
TEST(ClaudeTools, EachSecretOfACommandCountsOnce) {
  const struct {
    std::string_view command;
    std::int64_t dropped;
    std::string_view program;
    std::string_view subcommand;
  } cases[] = {
      {"curl https://u:pw@h.example/x", 1, "", ""},
      {"ping 10.0.0.1", 1, "ping", "[REDACTED]"},
      {"ssh me@example.com uptime", 1, "ssh", "[REDACTED]"},
      {"TOKEN=$HOME make", 1, "", ""},
      {"git status", 0, "git", "status"},
      // Only the word, on its own, is a card number: the command excerpt did not count it.
      {"pay 4111111111111111 123", 1, "pay", "[REDACTED]"},
  };
  for (const auto& c : cases) {
    const std::vector<json::Value> records = {
        parse(R"({"message":{"id":"m","content":[)" +
              call("t", "Bash", R"({"command":")" + std::string(c.command) + R"("})") + "]}}"),
    };
    const auto facts = claude_tool_facts(records, SessionContext{});
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].dropped_sensitive, c.dropped) << c.command;
    EXPECT_EQ(facts[0].command_program, c.program) << c.command;
    EXPECT_EQ(facts[0].command_family, c.program) << c.command;
    EXPECT_EQ(facts[0].command_subcommand, c.subcommand) << c.command;
  }
}

TEST(ClaudeTools, DurationOnlyFromAnInt64) {
  const struct {
    std::string_view duration;
    std::optional<std::int64_t> expected;
  } cases[] = {{"1.5", std::nullopt},
               {R"("12")", std::nullopt},
               {"-3", -3},
               {"9223372036854775808", std::nullopt},
               {"0", 0}};
  for (const auto& c : cases) {
    const std::vector<json::Value> records = {
        parse(R"({"message":{"id":"m","content":[)" + call("t", "Bash", "{}") + "]}}"),
        parse(
            R"({"message":{"content":[{"type":"tool_result","tool_use_id":"t"}]},"toolUseResult":{"durationMs":)" +
            std::string(c.duration) + "}}"),
    };
    const auto facts = claude_tool_facts(records, SessionContext{});
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].duration_ms, c.expected) << c.duration;
    EXPECT_EQ(facts[0].status, ToolStatus::Success);
  }
}

TEST(ClaudeTools, EventTimeFallsBackToSessionStartThenZero) {
  const std::vector<json::Value> records = {
      parse(R"({"timestamp":"2025-13-01T00:00:00Z","message":{"id":"m","content":[)" +
            call("a", "Bash", "{}") + "]}}"),
      parse(R"({"timestamp":5,"message":{"id":"m","content":[)" + call("b", "Bash", "{}") + "]}}"),
  };
  SessionContext ctx;
  ctx.vendor_started_at = 77;
  for (const auto& fact : claude_tool_facts(records, ctx)) EXPECT_EQ(fact.event_at, 77);
  for (const auto& fact : claude_tool_facts(records, SessionContext{})) EXPECT_EQ(fact.event_at, 0);
}

TEST(ToolFold, ResultContentText) {
  const struct {
    std::string_view block;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"content":"  boom \n"})", "boom"},
      {R"({"content":[{"type":"text","text":" a"},{"type":"image"},{"text":"b "},"x",{"text":5}]})", "a\nb"},
      {R"({"content":[{"text":"  "},{"text":""}]})", std::nullopt},
      {R"({"content":"   "})", std::nullopt},
      {R"({"content":{"text":"x"}})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"("content")", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_fold::result_content_text(parse(c.block)), c.expected) << c.block;
}

TEST(ToolFold, StatusOfAFoldedCall) {
  tool_fold::ResultInfo result;
  result.duration_ms = 4;
  result.error_text = "boom";
  EXPECT_EQ(tool_fold::fold("t", nullptr), (tool_fold::FoldedToolEvent{"t", ToolStatus::Unknown, {}, {}}));
  EXPECT_EQ(tool_fold::fold("t", &result).status, ToolStatus::Success);
  result.is_error = true;
  EXPECT_EQ(tool_fold::fold("t", &result), (tool_fold::FoldedToolEvent{"t", ToolStatus::Failure, 4, "boom"}));
  result.interrupted = true;
  EXPECT_EQ(tool_fold::fold("t", &result).status, ToolStatus::Unknown);
}

}  // namespace
}  // namespace collector_parser::emit_claude_tools
