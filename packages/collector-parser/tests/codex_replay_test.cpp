// Forked Codex rollouts: where the parent's replayed history lies, and that the facts
// built from it are left out while the fork's own facts keep today's bytes.
#include "collector_parser/codex_replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector_parser/assemble.hpp"
#include "vantrel_test/golden.hpp"

namespace collector_parser {
namespace {

namespace json = collector_contracts::json;
using codex_replay::ReplayRange;
using collector_contracts::enums::AgentSource;
using collector_contracts::facts::SessionFacts;

// The fork is created at 11:39:04.500, second 1780918744; its parent's turns first ran in
// April (1775001600 is 2026-04-01T00:00:00Z).
const std::string kFork =
    R"({"timestamp":"2026-06-08T11:39:04.500Z","type":"session_meta","payload":{"id":"leaf","forked_from_id":"parent"}})";
// The parent's session_meta, written one millisecond after the fork's; its position in a fork's
// records is where replay_range starts.
const std::string kParent =
    R"({"timestamp":"2026-06-08T11:39:04.501Z","type":"session_meta","payload":{"id":"parent"}})";
// The creation second that turn start seconds are compared against: a turn starting in this second
// or later ends the replay.
constexpr std::int64_t kCreationSecond = 1780918744;

// A task_started event written at `written` (a time of 2026-06-08) with extra payload fields.
std::string task(std::string_view written, std::string_view fields) {
  // `fields` is spliced in right after the task_started type, so it must begin with a comma; an
  // empty `fields` gives a turn start with no time of its own.
  return R"({"timestamp":"2026-06-08T)" + std::string(written) +
         R"(Z","type":"event_msg","payload":{"type":"task_started")" + std::string(fields) + "}}";
}

// The input and total counts are both set to `total`, which is enough for counts to tell turns
// apart.
std::string count(std::string_view written, std::int64_t total) {
  return R"({"timestamp":"2026-06-08T)" + std::string(written) +
         R"(Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
         std::to_string(total) + R"(,"total_tokens":)" + std::to_string(total) + "}}}}";
}

// Written just after the fork, but its started_at is the parent's April second, far before
// creation, so it stays inside the replay.
const std::string kOldTurn = task("11:39:04.600", R"(,"started_at":1775001600)");

// The lines are joined into one text and parsed as a file would be, so an index into the range is
// the same as a line's position.
std::vector<json::Value> records_of_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return vantrel_test::records_in(text);
}

// A numeric started_at is taken as is, and a text one is floored to its second after its offset is
// applied: both 12:00:00.999Z and 14:00:00+02:00 give 1780920000, and half a second before 1970
// gives -1. A zero, an unreadable text or a fractional number falls back to a UUID v7 turn id,
// which may be upper-case. Anything else gives nullopt, and a null pointer does too.
TEST(CodexReplay, TurnStartSecond) {
  struct Case {
    std::string payload;
    std::optional<std::int64_t> second;
  };
  const Case cases[] = {
      {R"({"started_at":1780920000})", 1780920000},
      {R"({"started_at":"2026-06-08T12:00:00.999Z"})", 1780920000},
      {R"({"started_at":"2026-06-08T14:00:00+02:00"})", 1780920000},
      {R"({"started_at":"1969-12-31T23:59:59.500Z"})", -1},  // to the second, downwards
      // started_at wins over the turn id.
      {R"({"started_at":1775001600,"turn_id":"019ea71a-9e00-7abc-8def-0123456789ab"})", 1775001600},
      // 0, an unreadable text or a number that is not an integer: the turn id's time.
      {R"({"started_at":0,"turn_id":"019ea71a-9e00-7abc-8def-0123456789ab"})", 1780920000},
      {R"({"started_at":"soon","turn_id":"019EA71A-A1E8-7ABC-BDEF-0123456789AB"})", 1780920001},
      {R"({"started_at":1780920000.5,"turn_id":"019ea71a-9e00-7abc-8def-0123456789ab"})", 1780920000},
      {R"({"started_at":0})", std::nullopt},
      {R"({"started_at":null})", std::nullopt},
      // Ids that are not UUID v7 carry no time: another version, another variant, bad form.
      {R"({"turn_id":"019ea71a-9e00-4abc-8def-0123456789ab"})", std::nullopt},
      {R"({"turn_id":"019ea71a-9e00-7abc-cdef-0123456789ab"})", std::nullopt},
      {R"({"turn_id":"019ea71a9e007abc8def0123456789ab"})", std::nullopt},
      {R"({"turn_id":"019ea71a-9e00-7abc-8def-0123456789ag"})", std::nullopt},
      {R"({"turn_id":"old-turn-one"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  // Each payload is parsed on its own and passed by pointer, as codex_replay reads a record's
  // payload.
  for (const auto& c : cases) {
    const auto records = vantrel_test::records_of({c.payload});
    EXPECT_EQ(codex_replay::turn_start_second(&records[0]), c.second) << c.payload;
  }
  EXPECT_EQ(codex_replay::turn_start_second(nullptr), std::nullopt);
}

// The range runs from the parent's session_meta up to, not including, the first turn start at or
// after the creation second, or to the end of the file. The range stays empty for: no fork id, an
// empty or non-text id, no session_meta of that id, or an unreadable creation time. A turn start
// with no time of its own ends the range only when its record was written at least 10 s after the
// creation, so 9.999 s does not end it and an untimed record never does.
TEST(CodexReplay, RangeOfSmallRollouts) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    ReplayRange range;
  };
  // Starts at 12:00:00 on the fork's date, well after the creation second, so it ends any replay
  // before it.
  const std::string live = task("12:00:00", R"(,"started_at":1780920000)");
  const Case cases[] = {
      {"the parent rollout itself", {kParent, kOldTurn, count("11:39:05", 10), live}, {}},
      {"an empty parent id",
       {R"({"timestamp":"2026-06-08T11:39:04Z","type":"session_meta","payload":{"id":"leaf","forked_from_id":""}})",
        kParent, kOldTurn, live},
       {}},
      {"a parent id that is not text",
       {R"({"timestamp":"2026-06-08T11:39:04Z","type":"session_meta","payload":{"id":"leaf","forked_from_id":7}})",
        kParent, kOldTurn, live},
       {}},
      {"a fork without its parent's session_meta", {kFork, kOldTurn, count("11:39:05", 10), live}, {}},
      {"a later session_meta of another session",
       {kFork, R"({"timestamp":"2026-06-08T11:39:04Z","type":"session_meta","payload":{"id":"other"}})",
        kOldTurn, live},
       {}},
      {"an unreadable creation time",
       {R"({"timestamp":"yesterday","type":"session_meta","payload":{"id":"leaf","forked_from_id":"parent"}})",
        kParent, kOldTurn, live},
       {}},
      {"ended by an integer started_at in the creation's second",
       {kFork, kParent, kOldTurn, count("11:39:05", 10), task("11:39:05", R"(,"started_at":1780918744)"),
        count("11:40:00", 20)},
       {1, 4}},
      {"a started_at a second before the creation does not end it",
       {kFork, kParent, kOldTurn, task("11:39:05", R"(,"started_at":1780918743)"), count("11:40:00", 20)},
       {1, 5}},
      {"ended by a text started_at",
       {kFork, kParent, task("11:39:04.600", R"(,"started_at":"2026-04-01T00:00:00Z")"),
        task("11:39:05", R"(,"started_at":"2026-06-08T11:39:04.000Z")")},
       {1, 3}},
      {"ended by a UUID v7 turn id",
       {kFork, kParent, task("11:39:04.600", R"(,"turn_id":"019d46e6-a000-7000-8000-000000000000")"),
        task("11:39:05", R"(,"turn_id":"019ea71a-9e00-7abc-8def-0123456789ab")")},
       {1, 3}},
      {"ended by a turn_context",
       {kFork, kParent, kOldTurn,
        R"({"timestamp":"2026-06-08T12:00:00Z","type":"turn_context","payload":{"turn_id":"019ea71a-9e00-7abc-8def-0123456789ab"}})"},
       {1, 3}},
      {"a turn start without its own time 9.999 s after the creation does not end it",
       {kFork, kParent, task("11:39:04.600", ""), task("11:39:14.499", R"(,"started_at":0)")},
       {1, 4}},
      {"ended by the 10 s rule",
       {kFork, kParent, task("11:39:04.600", ""), task("11:39:14.500", R"(,"turn_id":"not-a-uuid")")},
       {1, 3}},
      {"a turn start without any time does not end it",
       {kFork, kParent, kOldTurn, R"({"type":"event_msg","payload":{"type":"task_started"}})"},
       {1, 4}},
      {"never ended: to the end of the file",
       {kFork, kParent, kOldTurn, count("11:39:05", 10), task("11:39:05.100", R"(,"started_at":1775005200)"),
        count("11:39:05.200", 20)},
       {1, 6}},
      {"records before the parent's session_meta are the fork's",
       {R"({"type":"response_item","payload":{"type":"message","role":"user"}})", kFork,
        R"({"type":"response_item","payload":{"type":"message","role":"user"}})", kParent, kOldTurn, live},
       {3, 5}},
  };
  // Every line must parse, or the indices in the expected range would no longer match the lines.
  for (const auto& c : cases) {
    const auto records = records_of_lines(c.lines);
    ASSERT_EQ(records.size(), c.lines.size()) << c.what;
    EXPECT_EQ(codex_replay::replay_range(records), c.range) << c.what;
  }
  // No records give the default range.
  EXPECT_EQ(codex_replay::replay_range({}), ReplayRange{});
}

// The vendor session id is the fork's own; vendor_started_at is left unset.
SessionContext context() {
  SessionContext ctx;
  ctx.vendor_session_id = "leaf";
  ctx.repo_root = "/work/repo";
  return ctx;
}

// The text with the fork marker removed: read as a whole, as every rollout was before.
std::string without_fork_marker(std::string text, std::string_view marker) {
  // The marker includes its trailing comma so the JSON stays valid. When it is missing the test
  // fails and the text comes back unchanged.
  const std::size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.erase(at, marker.size());
  return text;
}

SessionFacts facts_of(const std::string& text) {
  // Runs all five Codex emitters over the whole text, with no fork handling beyond what
  // session_facts does.
  return assemble::session_facts(AgentSource::Codex, vantrel_test::records_in(text), context());
}

// The facts of `all` at or after `from`, untouched.
SessionFacts from_time(SessionFacts all, std::int64_t from) {
  // Applied to each of the five lists; `all` is taken by value, so the caller's facts are left as
  // they were.
  const auto keep = [from](auto& facts) {
    std::erase_if(facts, [from](const auto& fact) { return fact.event_at < from; });
  };
  keep(all.messages);
  keep(all.tool_events);
  keep(all.file_events);
  keep(all.capability_snapshots);
  keep(all.pull_request_links);
  return all;
}

// The fork keeps one message. Its turn index of 2 counts the replayed turns before it, and its
// usage is measured from the replay's totals. Input and cache reads are held apart: 2000 input
// plus 3000 cached make the 5000. The same text without the marker gives three messages. The
// fork's facts equal the whole rollout's facts from the third message's time on, so dropping the
// replay changes no other byte.
TEST(CodexReplay, TheSampleKeepsOnlyTheLiveTurn) {
  const std::string text = vantrel_test::read_sample("codex_fork_replay_malformed.jsonl");
  const SessionFacts fork = facts_of(text);
  ASSERT_EQ(fork.messages.size(), 1u);
  EXPECT_EQ(fork.messages[0].turn_index, 2);
  EXPECT_EQ(fork.messages[0].input_tokens + fork.messages[0].cache_read_tokens, 5000);
  EXPECT_EQ(fork.messages[0].cache_read_tokens, 3000);
  EXPECT_EQ(fork.messages[0].output_tokens, 500);
  EXPECT_EQ(fork.messages[0].reasoning_tokens, 50);

  const SessionFacts whole = facts_of(without_fork_marker(text, R"("forked_from_id":"multi-parent",)"));
  ASSERT_EQ(whole.messages.size(), 3u);
  EXPECT_EQ(vantrel_test::render(fork), vantrel_test::render(from_time(whole, whole.messages[2].event_at)));
}

// A fork whose replay holds every fact kind, and the same kinds after it.
const std::string kRichFork = [] {
  // Records 1 to 7 are the replay: an older turn_context, a user link to PR 3, a failing cargo
  // test, a two-file patch and a count of 990. The turn_context at 12:00 with a v7 turn id ends
  // the replay, and the records after it repeat each kind.
  std::string text;
  for (
      const char* line : {
          R"({"timestamp":"2026-06-08T11:39:04.500Z","type":"session_meta","payload":{"id":"leaf","forked_from_id":"parent","base_instructions":"fork rules"}})",
          R"({"timestamp":"2026-06-08T11:39:04.501Z","type":"session_meta","payload":{"id":"parent","base_instructions":"parent rules","dynamic_tools":[{"name":"t"}]}})",
          R"({"timestamp":"2026-06-08T11:39:04.502Z","type":"turn_context","payload":{"model":"gpt-5-codex","turn_id":"019d46e6-a000-7000-8000-000000000000"}})",
          R"({"timestamp":"2026-06-08T11:39:04.503Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"see https://github.com/acme/widgets/pull/3"}]}})",
          R"({"timestamp":"2026-06-08T11:39:04.504Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"cargo test\"}","call_id":"old-call"}})",
          R"({"timestamp":"2026-06-08T11:39:04.505Z","type":"response_item","payload":{"type":"function_call_output","call_id":"old-call","output":"Process exited with code 1\nfailed"}})",
          R"({"timestamp":"2026-06-08T11:39:04.506Z","type":"response_item","payload":{"type":"function_call","name":"apply_patch","arguments":"*** Begin Patch\n*** Update File: src/old.rs\n*** Add File: src/older.rs\n*** End Patch","call_id":"old-patch"}})",
          R"({"timestamp":"2026-06-08T11:39:04.507Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":900,"output_tokens":90,"total_tokens":990}}}})",
          R"({"timestamp":"2026-06-08T12:00:00.000Z","type":"turn_context","payload":{"model":"gpt-5-codex","turn_id":"019ea71a-9e00-7abc-8def-0123456789ab"}})",
          R"({"timestamp":"2026-06-08T12:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"now https://github.com/acme/widgets/pull/7"}]}})",
          R"({"timestamp":"2026-06-08T12:00:02.000Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"cargo build\"}","call_id":"live-call"}})",
          R"({"timestamp":"2026-06-08T12:00:03.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"live-call","output":"Process exited with code 0"}})",
          R"({"timestamp":"2026-06-08T12:00:04.000Z","type":"response_item","payload":{"type":"function_call","name":"apply_patch","arguments":"*** Begin Patch\n*** Update File: src/live.rs\n*** End Patch","call_id":"live-patch"}})",
          R"({"timestamp":"2026-06-08T12:00:05.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1000,"output_tokens":100,"total_tokens":1100}}}})",
      }) {
    // One record per line, newline-terminated, as in a rollout file.
    text += std::string(line) + "\n";
  }
  return text;
}();

TEST(CodexReplay, ReplayedRecordsGiveNoFactsAndTheRestKeepTheirBytes) {
  const SessionFacts fork = facts_of(kRichFork);
  const SessionFacts whole = facts_of(without_fork_marker(kRichFork, R"("forked_from_id":"parent",)"));
  // The live turn_context's timestamp in milliseconds; every fact the fork keeps must be dated at
  // or after it.
  constexpr std::int64_t kLiveStart = 1780920000000;  // 12:00:00

  // The fork's own first session_meta gives its snapshot; its time is before the live turn.
  ASSERT_EQ(fork.capability_snapshots.size(), 1u);
  // The whole rollout's snapshots come from the fork's instructions and from the parent's
  // instructions and tools; the fork keeps only the first.
  ASSERT_EQ(whole.capability_snapshots.size(), 3u);
  // Only the fourth list, the snapshots, is filled on either side, so just the snapshots are
  // compared.
  EXPECT_EQ(vantrel_test::render({{}, {}, {}, fork.capability_snapshots, {}}),
            vantrel_test::render({{}, {}, {}, {whole.capability_snapshots[0]}, {}}));

  // The snapshots are cleared on both sides: the fork's snapshot is dated 11:39:04.500, before
  // kLiveStart, so from_time would drop it from the expected side.
  SessionFacts rest = fork;
  rest.capability_snapshots.clear();
  SessionFacts expected = from_time(whole, kLiveStart);
  expected.capability_snapshots.clear();
  EXPECT_EQ(vantrel_test::render(rest), vantrel_test::render(expected));

  // Both calls of each side are tool events, the patches too.
  ASSERT_EQ(fork.tool_events.size(), 2u);
  EXPECT_EQ(fork.tool_events[0].tool_use_id, "live-call");
  // 2 and not 0: the index is the one the call has in the whole rollout, where the two replayed
  // calls come first.
  EXPECT_EQ(fork.tool_events[0].source_block_index, 2);
  EXPECT_EQ(fork.tool_events[1].tool_use_id, "live-patch");
  ASSERT_EQ(fork.file_events.size(), 1u);
  EXPECT_EQ(fork.file_events[0].normalized_repo_path, "src/live.rs");
  // Also 2, because the replayed patch's two files take indices 0 and 1.
  EXPECT_EQ(fork.file_events[0].source_block_index, 2);
  ASSERT_EQ(fork.pull_request_links.size(), 1u);
  EXPECT_EQ(fork.pull_request_links[0].number, 7);
  ASSERT_FALSE(fork.messages.empty());
  // 1000 − 900 input and 100 − 90 output: the replayed count gives no facts but remains the total
  // the live count is measured from.
  EXPECT_EQ(fork.messages.back().input_tokens, 100);
  EXPECT_EQ(fork.messages.back().output_tokens, 10);
  for (const auto& message : fork.messages) EXPECT_GE(message.event_at, kLiveStart);
}

}  // namespace
}  // namespace collector_parser
