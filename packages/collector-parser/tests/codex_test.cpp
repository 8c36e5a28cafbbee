// Codex emitters on records written inline: the exit-code and patch-argument tables,
// durations, excerpts, usage arithmetic at the int64 bounds and capability measures.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/utf8.hpp"
#include "collector_parser/codex_turns.hpp"
#include "collector_parser/codex_usage.hpp"
#include "collector_parser/emit_codex.hpp"
#include "collector_parser/emit_codex_caps.hpp"
#include "collector_parser/emit_codex_files.hpp"
#include "collector_parser/emit_codex_tools.hpp"
#include "vantrel_test/golden.hpp"

namespace collector_parser {
namespace {

namespace json = collector_contracts::json;
using collector_contracts::enums::FileOperation;
using collector_contracts::enums::ToolStatus;
using vantrel_test::records_of;

// The int64 bounds, used to probe exit-code parsing and the saturating usage arithmetic.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// A failed parse records a test failure and gives a default Value, so the test goes on.
json::Value parse(std::string_view text) {
  json::Parser parser;
  auto value = parser.parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// A JSON string literal of `text`.
std::string json_text(std::string_view text) {
  // Applied twice, it gives a JSON string whose content is itself JSON text, the form the
  // "arguments" of a function_call take.
  std::string out;
  json::write_string(out, text);
  return out;
}

// The call id is always "c1", so output_line's record pairs with it. arguments_json is inserted as
// written and must already be JSON. A timestamp is added only when `time` is not empty.
std::string call_line(std::string_view name, std::string_view arguments_json, std::string_view time = "") {
  std::string line = R"({"type":"response_item",)";
  if (!time.empty()) line += R"("timestamp":")" + std::string(time) + R"(",)";
  return line + R"("payload":{"type":"function_call","name":")" + std::string(name) + R"(","arguments":)" +
         std::string(arguments_json) + R"(,"call_id":"c1"}})";
}

std::string output_line(std::string_view output_json, std::string_view time = "") {
  std::string line = R"({"type":"response_item",)";
  if (!time.empty()) line += R"("timestamp":")" + std::string(time) + R"(",)";
  return line + R"("payload":{"type":"function_call_output","call_id":"c1","output":)" +
         std::string(output_json) + "}}";
}

std::vector<json::Value> lines(std::initializer_list<std::string> texts) {
  std::vector<json::Value> records;
  for (const auto& text : texts) records.push_back(parse(text));
  return records;
}

// The phrase is matched without regard to case and must start its line. It may be followed only by
// an optional minus sign, digits and then spaces or tabs. The first line whose number fits int64
// wins. Code 0 is Success, any other code is Failure, and no match is Unknown.
TEST(CodexTools, ExitCodeOutputs) {
  struct Case {
    std::string output;
    ToolStatus status;
    std::optional<std::int64_t> exit_code;
  };
  const Case cases[] = {
      {"Process exited with code 0", ToolStatus::Success, 0},
      {"Wall time: 1s\nProcess exited with code 0\nOutput:\nok\n", ToolStatus::Success, 0},
      {"process exited with code 2  \t\n", ToolStatus::Failure, 2},
      {"PROCESS EXITED WITH CODE -1", ToolStatus::Failure, -1},
      {"Process exited with code 0\nProcess exited with code 1", ToolStatus::Success, 0},
      // A number beyond int64 is passed over for the next line that fits.
      {"Process exited with code 99999999999999999999", ToolStatus::Unknown, std::nullopt},
      {"Process exited with code 99999999999999999999\nProcess exited with code 3", ToolStatus::Failure, 3},
      {"Process exited with code -9223372036854775808", ToolStatus::Failure, kI64Min},
      // Text after the number, or before the phrase on its line: no match.
      {"Process exited with code 1 (killed)", ToolStatus::Unknown, std::nullopt},
      {"  Process exited with code 1", ToolStatus::Unknown, std::nullopt},
      {"Process  exited with code 1", ToolStatus::Unknown, std::nullopt},
      {"Process exited with code +1", ToolStatus::Unknown, std::nullopt},
      {"Process exited with code ", ToolStatus::Unknown, std::nullopt},
      // Only spaces and tabs may follow the number: a CRLF line does not match.
      {"Process exited with code 1\r\n", ToolStatus::Unknown, std::nullopt},
      {"Process exited with code 1\r\nProcess exited with code 0\n", ToolStatus::Success, 0},
      // A Unicode digit matches the pattern but is no int64.
      {"Process exited with code \u0661", ToolStatus::Unknown, std::nullopt},
      {"", ToolStatus::Unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    for (const std::string& output_json :
         {json_text(c.output), R"({"output":)" + json_text(c.output) + "}"}) {
      const auto facts = emit_codex_tools::codex_tool_facts(
          lines({call_line("shell", "\"{}\""), output_line(output_json)}), {});
      ASSERT_EQ(facts.size(), 1u);
      EXPECT_EQ(facts[0].status, c.status);
      EXPECT_EQ(facts[0].exit_code, c.exit_code);
      // Only a failure carries the output as its error text.
      EXPECT_EQ(facts[0].error_excerpt, c.status == ToolStatus::Failure ? c.output : "");
    }
  }
  // An output that is neither text nor an object holding an "output" text is no outcome.
  for (const std::string output_json : {"7", R"({"output":7})", "null"}) {
    const auto facts = emit_codex_tools::codex_tool_facts(
        lines({call_line("shell", "\"{}\""), output_line(output_json)}), {});
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].status, ToolStatus::Unknown);
  }
}

// The duration is the output's time minus the call's, in milliseconds. It is kept only when both
// records have a readable time of their own, the difference is not negative, and it is at most 30
// days: 30 × 86,400,000 = 2,592,000,000 ms is kept, one millisecond more is dropped.
TEST(CodexTools, DurationNeedsBothOwnTimesWithinThirtyDays) {
  struct Case {
    std::string call_time;
    std::string output_time;
    std::optional<std::int64_t> duration;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", 0},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:01.250Z", 1250},
      {"2026-01-01T00:00:00Z", "2026-01-31T00:00:00Z", 2'592'000'000},
      {"2026-01-01T00:00:00Z", "2026-01-31T00:00:00.001Z", std::nullopt},
      {"2026-01-01T00:00:01Z", "2026-01-01T00:00:00Z", std::nullopt},
      // Without its own time a record is not measured from the session start.
      {"", "2026-01-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00Z", "", std::nullopt},
      {"", "", std::nullopt},
      {"2026-01-01T00:00:00Z", "yesterday", std::nullopt},
      // Times at the ends of the range do not overflow.
      {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", std::nullopt},
  };
  SessionContext ctx;
  // The session start that an untimed call falls back to for its event_at.
  ctx.vendor_started_at = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_time + " -> " + c.output_time);
    const auto facts = emit_codex_tools::codex_tool_facts(
        lines({call_line("shell", "\"{}\"", c.call_time),
               output_line(json_text("Process exited with code 0"), c.output_time)}),
        ctx);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].duration_ms, c.duration);
    // When the call has its own time the check compares the value with itself, so only the
    // fallback to the session start is pinned.
    EXPECT_EQ(facts[0].event_at, c.call_time.empty() ? *ctx.vendor_started_at : facts[0].event_at);
  }
}

// Token-shaped texts are assembled here so the sources hold no literal credential.
const std::string kGithubToken = std::string("ghp_") + std::string(36, 'a');

TEST(CodexTools, ExcerptsAreRedactedCutAndCounted) {
  // A long failing output: redacted first, then cut to 4,096 bytes at a character boundary.
  std::string output = "Process exited with code 1\nuser /home/alice/x\n";
  while (output.size() < 6000) output += "\xc3\xa9";  // é, two bytes
  // The é run takes the output past 6,000 bytes, so a cut at 4,096 bytes may land inside a
  // character and stop one byte short; hence 4,095 or 4,096.
  auto facts = emit_codex_tools::codex_tool_facts(
      lines({call_line("exec_command", json_text(R"({"cmd":"cat /home/alice/notes"})")),
             output_line(json_text(output))}),
      {});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].status, ToolStatus::Failure);
  EXPECT_LE(facts[0].error_excerpt.size(), 4096u);
  EXPECT_GE(facts[0].error_excerpt.size(), 4095u);
  EXPECT_TRUE(collector_contracts::utf8::is_valid(facts[0].error_excerpt));
  // Redaction runs before the cut, so the home-directory name is already replaced at the start of
  // the excerpt.
  EXPECT_EQ(facts[0].error_excerpt.rfind("Process exited with code 1\nuser /home/[REDACTED]/x\n", 0), 0u);
  EXPECT_EQ(facts[0].command_excerpt, "cat /home/[REDACTED]/notes");
  EXPECT_EQ(facts[0].navigation_path_hint, "/home/[REDACTED]/notes");
  // Command, error and path hint each held one home path.
  EXPECT_EQ(facts[0].dropped_sensitive, 3);

  // A secret in the command empties it and every word taken from it; a command and an
  // error that fill the budget leave the hints empty.
  const std::string long_command = "grep -rn needle " + std::string(1100, 'd');
  // 27 bytes of header plus 5,000 'e' bytes, more than the 4,096-byte excerpt.
  const std::string long_error = "Process exited with code 1\n" + std::string(5000, 'e');
  facts = emit_codex_tools::codex_tool_facts(
      lines(
          {call_line("exec_command", json_text(R"({"cmd":"TOKEN=)" + kGithubToken + R"( make"})")),
           R"({"type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":)" +
               json_text(R"({"cmd":")" + long_command + R"("})") + R"(,"call_id":"c2"}})",
           R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c2","output":)" +
               json_text(long_error) + "}}"}),
      {});
  // One fact per call: c1 carries the secret and c2 the long grep.
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].command_excerpt, "");
  EXPECT_EQ(facts[0].command_program, "");
  EXPECT_GT(facts[0].dropped_sensitive, 0);
  // The second call's index counts the first call's record before it.
  EXPECT_EQ(facts[1].source_block_index, 1);
  EXPECT_EQ(facts[1].command_excerpt.size(), 1024u);
  EXPECT_EQ(facts[1].error_excerpt.size(), 4096u);
  // The grep is still classified as navigation; only its hints are emptied, because the command
  // and the error excerpts used up the budget.
  EXPECT_TRUE(facts[1].is_navigation);
  EXPECT_EQ(facts[1].navigation_path_hint, "");
  EXPECT_EQ(facts[1].navigation_pattern_hint, "");
}

// A command is read only when the name is exactly "exec_command" and the arguments are a JSON
// string holding an object with a text "cmd". The program is the command's first word. With no
// output record each call stays Unknown, keeping its name and the "c1" id.
TEST(CodexTools, CommandOnlyForExecCommand) {
  const std::string args = json_text(R"({"cmd":"git status"})");
  struct Case {
    std::string name;
    std::string arguments;
    std::string program;
  };
  const Case cases[] = {
      {"exec_command", args, "git"},
      {"shell", args, ""},
      {"Exec_command", args, ""},
      {"exec_command", json_text(R"({"command":["git","status"]})"), ""},
      {"exec_command", json_text(R"(["git status"])"), ""},
      {"exec_command", json_text("{not json"), ""},
      {"exec_command", R"({"cmd":"git status"})", ""},  // an object, not text holding JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    const auto facts = emit_codex_tools::codex_tool_facts(lines({call_line(c.name, c.arguments)}), {});
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].tool_name, c.name);
    EXPECT_EQ(facts[0].command_program, c.program);
    EXPECT_EQ(facts[0].command_excerpt, c.program.empty() ? "" : "git status");
    EXPECT_EQ(facts[0].status, ToolStatus::Unknown);
    EXPECT_EQ(facts[0].tool_use_id, "c1");
  }
}

// The "arguments" value may be a JSON text holding the patch, a JSON text holding an object with a
// text "input", or the raw patch text; any other shape gives no events. Add, Update and Delete
// headers give Create, Edit and Delete. Paths are trimmed of CR and Unicode spaces, and a header
// with a blank path is skipped. A lower-case "update", a "Move to" line and a header not at the
// start of its line give nothing.
TEST(CodexFiles, PatchArgumentForms) {
  const std::string patch = "*** Begin Patch\n*** Add File: a.rs\n*** Update File: b.rs\r\n*** End Patch\n";
  // The events expected from `patch`, in header order.
  const std::vector<std::pair<FileOperation, std::string>> both = {{FileOperation::Create, "a.rs"},
                                                                   {FileOperation::Edit, "b.rs"}};
  struct Case {
    std::string arguments;  // the payload's "arguments" value as JSON
    std::vector<std::pair<FileOperation, std::string>> events;
  };
  const Case cases[] = {
      {json_text(json_text(patch)), both},                         // a JSON text
      {json_text(R"({"input":)" + json_text(patch) + "}"), both},  // an object with "input"
      {json_text(patch), both},                                    // raw text, not JSON
      {json_text(R"({"patch":)" + json_text(patch) + "}"), {}},    // an object without "input"
      {json_text(R"({"input":42})"), {}},                          // "input" not text
      {json_text("42"), {}},
      {json_text("[" + json_text(patch) + "]"), {}},
      {json_text("null"), {}},
      {json_text("true"), {}},
      {R"({"input":)" + json_text(patch) + "}", {}},  // arguments not text
      {json_text("*** Delete File: \u00a0c.rs\u3000"), {{FileOperation::Delete, "c.rs"}}},  // Unicode trim
      {json_text("*** Update File:  \t \n*** Add File: d.rs"), {{FileOperation::Create, "d.rs"}}},
      {json_text("*** update File: e.rs\n*** Move to: f.rs\n x*** Add File: g.rs"), {}},
      {json_text(""), {}},
  };
  SessionContext ctx;
  ctx.repo_root = "/work/repo";
  ctx.vendor_started_at = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto facts =
        emit_codex_files::codex_file_facts(lines({call_line("apply_patch", c.arguments)}), ctx);
    ASSERT_EQ(facts.size(), c.events.size());
    // The i-th event's source_block_index is i, and every event is dated at vendor_started_at,
    // because the call has no time of its own.
    for (std::size_t i = 0; i < facts.size(); ++i) {
      EXPECT_EQ(facts[i].operation, c.events[i].first);
      EXPECT_EQ(facts[i].normalized_repo_path, c.events[i].second);
      EXPECT_EQ(facts[i].source_block_index, static_cast<std::int64_t>(i));
      EXPECT_EQ(facts[i].event_at, 5);
    }
  }
  // Only a call named exactly "apply_patch".
  EXPECT_TRUE(
      emit_codex_files::codex_file_facts(lines({call_line("Apply_patch", json_text(patch))}), ctx).empty());
}

// A custom call's "input" is the patch as it stands: it is not read as JSON, and a
// custom call has no "arguments".
TEST(CodexFiles, CustomCallInputIsThePatch) {
  // A custom call's "input" is read as the patch itself: JSON around it, a non-text input, or the
  // patch given under "arguments" yield no events.
  const std::string patch = "*** Begin Patch\n*** Add File: a.rs\n*** End Patch\n";
  const std::pair<std::string, std::size_t> cases[] = {
      {R"("input":)" + json_text(patch), 1},
      {R"("input":)" + json_text(json_text(patch)), 0},  // JSON text around the patch
      {R"("input":)" + json_text(R"({"input":)" + json_text(patch) + "}"), 0},
      {R"("input":{"input":)" + json_text(patch) + "}", 0},  // input not text
      {R"("arguments":)" + json_text(patch), 0},
  };
  for (const auto& [keys, events] : cases) {
    SCOPED_TRACE(keys);
    const std::string line =
        R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch",)" + keys +
        R"(,"call_id":"c1"}})";
    EXPECT_EQ(emit_codex_files::codex_file_facts(lines({line}), {}).size(), events);
  }
}

// Each call returns the next header. The Update header with a blank path is skipped, and after the
// last header every call returns nullopt. A text holding an invalid UTF-8 byte yields no header,
// not even the valid ones before that byte.
TEST(CodexFiles, PatchHeadersStep) {
  const std::string_view patch = "*** Add File: one\n*** Update File:   \n*** Delete File: two";
  emit_codex_files::PatchHeaders walk(patch);
  auto header = emit_codex_files::next_patch_header(walk);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (emit_codex_files::PatchHeader{FileOperation::Create, "one"}));
  header = emit_codex_files::next_patch_header(walk);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (emit_codex_files::PatchHeader{FileOperation::Delete, "two"}));
  EXPECT_FALSE(emit_codex_files::next_patch_header(walk));
  EXPECT_FALSE(emit_codex_files::next_patch_header(walk));
  emit_codex_files::PatchHeaders invalid("*** Add File: a\xFF\n*** Add File: b");
  EXPECT_FALSE(emit_codex_files::next_patch_header(invalid));
}

// The text is checked when the walk starts, not at every header: a byte the walk has passed
// over, made invalid afterwards, does not end it. Checked at each step, the walk over a patch
// of n headers takes n times the patch's length.
TEST(CodexFiles, PatchHeadersCheckTheTextOnce) {
  std::string patch = "*** Add File: one\n*** Update File: two\n*** Delete File: three\n";
  emit_codex_files::PatchHeaders walk(patch);
  ASSERT_TRUE(emit_codex_files::next_patch_header(walk));
  // Overwrites the first byte of a path the walk has already returned.
  patch[patch.find("one")] = '\xFF';
  const auto second = emit_codex_files::next_patch_header(walk);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, "two");
  EXPECT_EQ(emit_codex_files::next_patch_header(walk).value_or(emit_codex_files::PatchHeader{}).path,
            "three");
}

// last_token_usage is written only when `last_usage` is not empty.
std::string token_count(std::string_view total_usage, std::string_view last_usage = "") {
  std::string info = R"({"total_token_usage":)" + std::string(total_usage);
  if (!last_usage.empty()) info += R"(,"last_token_usage":)" + std::string(last_usage);
  return R"({"type":"event_msg","payload":{"type":"token_count","info":)" + info + "}}}";
}

// The arguments follow the field order of the JSON object it writes.
std::string usage(std::int64_t in, std::int64_t cached, std::int64_t out, std::int64_t reasoning,
                  std::int64_t total) {
  return R"({"input_tokens":)" + std::to_string(in) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
         R"(,"output_tokens":)" + std::to_string(out) + R"(,"reasoning_output_tokens":)" +
         std::to_string(reasoning) + R"(,"total_tokens":)" + std::to_string(total) + "}";
}

// Cumulative counts from a broken or hostile file: every difference saturates, none
// overflows (the sanitizer build checks), and no count goes negative.
TEST(CodexTurns, UsageArithmeticSaturates) {
  // `records` is static so it outlives the lambda; each call replaces its contents.
  const auto turns_of = [](std::initializer_list<std::string> texts) {
    static std::vector<json::Value> records;
    records = lines(texts);
    return codex_turns::turns(records);
  };
  // From all-minimum counts to near-maximum ones, every difference saturates at kI64Max, and
  // cached goes from minimum to minimum, a difference of 0.
  auto turns = turns_of({token_count(usage(kI64Min, kI64Min, kI64Min, kI64Min, kI64Min)),
                         token_count(usage(kI64Max, kI64Min, kI64Max, kI64Max, kI64Max))});
  ASSERT_EQ(turns.size(), 2u);
  ASSERT_TRUE(turns[1].usage);
  EXPECT_EQ(*turns[1].usage, (codex_usage::CodexTokenUsage{kI64Max, 0, kI64Max, kI64Max, kI64Max}));

  // A lower total falls back to the last usage: input minus cached saturates, floors at 0.
  turns = turns_of({token_count(usage(0, 0, 0, 0, 10)),
                    token_count(usage(0, 0, 0, 0, 5), usage(kI64Min, kI64Max, -3, -4, 1))});
  ASSERT_EQ(turns.size(), 2u);
  ASSERT_TRUE(turns[1].usage);
  // Output and reasoning are taken from the last usage as written, −3 and −4.
  EXPECT_EQ(*turns[1].usage, (codex_usage::CodexTokenUsage{0, kI64Max, -3, -4, 1}));

  // Input 10 less a cached of kI64Max floors at 0. The missing reasoning count is 0, and a total
  // above the int64 range (2^64 − 1) is clamped to kI64Max.
  const json::Value last = parse(R"({"info":{"last_token_usage":{"input_tokens":10,"cached_input_tokens":)" +
                                 std::to_string(kI64Max) + R"(,"output_tokens":)" + std::to_string(kI64Max) +
                                 R"(,"total_tokens":18446744073709551615}}})");
  EXPECT_EQ(codex_usage::last_token_usage(&last),
            (codex_usage::CodexTokenUsage{0, kI64Max, kI64Max, 0, kI64Max}));
  // A fractional input, a text output and an out-of-range total are each read as 0, so the usage
  // is all zeros and not nullopt.
  const json::Value odd = parse(R"({"info":{"total_token_usage":{"input_tokens":1.0,"output_tokens":"5",)"
                                R"("total_tokens":18446744073709551615}}})");
  EXPECT_EQ(codex_usage::cumulative_usage(&odd), (codex_usage::CodexTokenUsage{}));
  // An empty info, a non-object total, a non-object info or a non-object payload give nullopt.
  for (const std::string_view bad :
       {R"({"info":{}})", R"({"info":{"total_token_usage":[]}})", R"({"info":3})", R"("x")"}) {
    const json::Value payload = parse(bad);
    EXPECT_EQ(codex_usage::cumulative_usage(&payload), std::nullopt) << bad;
  }
}

// A response_item message is User or Assistant by its role; any other role, or a missing or
// non-text one, is Other. Every other response_item, even one without a payload type, is
// Assistant. An event_msg of type token_count is TokenCount. Record types are matched
// case-sensitively, and a record that is not an object is Other.
TEST(CodexTurns, Classify) {
  using codex_turns::CodexRecordKind;
  const std::pair<std::string_view, CodexRecordKind> cases[] = {
      {R"({"type":"response_item","payload":{"type":"message","role":"user"}})", CodexRecordKind::User},
      {R"({"type":"response_item","payload":{"type":"message","role":"assistant"}})",
       CodexRecordKind::Assistant},
      {R"({"type":"response_item","payload":{"type":"message","role":"developer"}})", CodexRecordKind::Other},
      {R"({"type":"response_item","payload":{"type":"message","role":7}})", CodexRecordKind::Other},
      {R"({"type":"response_item","payload":{"type":"message"}})", CodexRecordKind::Other},
      {R"({"type":"response_item","payload":{"type":"reasoning"}})", CodexRecordKind::Assistant},
      {R"({"type":"response_item","payload":{"role":"user"}})", CodexRecordKind::Assistant},
      {R"({"type":"response_item"})", CodexRecordKind::Assistant},
      {R"({"type":"event_msg","payload":{"type":"token_count"}})", CodexRecordKind::TokenCount},
      {R"({"type":"event_msg","payload":{"type":"agent_message"}})", CodexRecordKind::Other},
      {R"({"type":"Response_item","payload":{"type":"message","role":"user"}})", CodexRecordKind::Other},
      {R"({"payload":{"type":"token_count"}})", CodexRecordKind::Other},
      {R"(["response_item"])", CodexRecordKind::Other},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(codex_turns::classify(parse(text)), kind) << text;
}

TEST(CodexCaps, MeasuresLabelsAndHash) {
  // The hash is written as "sha256:" followed by the hex digest.
  EXPECT_EQ(emit_codex_caps::content_hash(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Case {
    std::string instructions;
    std::int64_t bytes;
    std::int64_t tokens;
  };
  // Bytes are the UTF-8 size of the whole text, spaces included. The token estimate is not bytes
  // over four: ten bytes making seven characters give 2, while nine ASCII bytes give 3.
  const Case cases[] = {
      {"abcde", 5, 2}, {"abcdefgh", 8, 2}, {"abcdefghi", 9, 3}, {" \u00e9\u00e9\u00e9\u00e9\u00e9 ", 10, 2}};
  for (const auto& c : cases) {
    const auto records =
        lines({R"({"type":"session_meta","payload":{"base_instructions":)" + json_text(c.instructions) +
               R"(,"dynamic_tools":[{"b":1,"a":[2.5,1e16]}]}})"});
    const auto facts = emit_codex_caps::codex_capability_facts(records, {});
    // One snapshot for the instructions and one for the dynamic tools, in that order.
    ASSERT_EQ(facts.size(), 2u) << c.instructions;
    EXPECT_EQ(facts[0].total_size_bytes, c.bytes) << c.instructions;
    EXPECT_EQ(facts[0].total_tokens_estimate, c.tokens) << c.instructions;
    EXPECT_EQ(facts[1].redacted_label, "1 dynamic tool");
    // Object keys are sorted before hashing, so {"b":1,"a":…} hashes as {"a":…,"b":1}, and the
    // numbers keep the form they were written in.
    EXPECT_EQ(facts[1].content_hash, emit_codex_caps::content_hash(R"({"a":[2.5,1e16],"b":1})"));
  }
  // Duplicates stay in the sorted set; three tools make a plural label.
  const json::Value tools = parse(R"([{"n":"b"},{"n":"a"},{"n":"b"}])");
  // Tools are serialized, sorted and joined with newlines, and the duplicate "b" is kept.
  EXPECT_EQ(emit_codex_caps::dynamic_tools_content(*tools.if_array()),
            "{\"n\":\"a\"}\n{\"n\":\"b\"}\n{\"n\":\"b\"}");
  const auto facts = emit_codex_caps::codex_capability_facts(
      lines({R"({"type":"session_meta","payload":{"dynamic_tools":[{"n":"b"},{"n":"a"},{"n":"b"}]}})"}), {});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].redacted_label, "3 dynamic tools");
  // The item count includes the duplicate, as the label does.
  EXPECT_EQ(facts[0].item_count, 3);
}

}  // namespace
}  // namespace collector_parser
