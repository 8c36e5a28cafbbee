/*
 * Checks that session_facts picks its emitters by agent source: no records give empty facts for
 * every source, and one mixed record list gives each source only the facts its own emitters read
 * from it.
 */
#include "collector_parser/assemble.hpp"

#include <gtest/gtest.h>

namespace collector_parser::assemble {
namespace {

namespace json = collector_contracts::json;
using collector_contracts::enums::AgentSource;

TEST(SessionFacts, EmptyRecordsGiveEmptyListsForEverySource) {
  // kAllSources covers each AgentSource, so an empty record list must give default SessionFacts
  // for every one of them.
  for (const AgentSource source : collector_contracts::enums::kAllSources) {
    EXPECT_EQ(session_facts(source, {}, SessionContext{}), collector_contracts::facts::SessionFacts{});
  }
}

// The first two lines are Claude-shaped and the third Codex-shaped. Claude counts the user and
// assistant records as two messages, one Read tool event and one file event, and reads PR 1 from
// the user text. Codex reads only the response_item and finds PR 2. Cursor yields nothing from
// these records.
TEST(SessionFacts, TheSourceChoosesTheEmitters) {
  json::Parser parser;
  std::vector<json::Value> records;
  for (const std::string_view line : {
           R"({"type":"user","message":{"content":"hello github.com/o/r/pull/1"}})",
           R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t","name":"Read",)"
           R"("input":{"file_path":"a.txt"}}]}})",
           R"({"type":"response_item","payload":{"type":"message","content":"github.com/o/r/pull/2"}})",
       }) {
    // Each literal line is written to parse, so the optional is dereferenced directly.
    records.push_back(*parser.parse(line));
  }
  const auto claude = session_facts(AgentSource::Claude, records, SessionContext{});
  EXPECT_EQ(claude.messages.size(), 2u);
  EXPECT_EQ(claude.tool_events.size(), 1u);
  EXPECT_EQ(claude.file_events.size(), 1u);
  EXPECT_TRUE(claude.capability_snapshots.empty());
  ASSERT_EQ(claude.pull_request_links.size(), 1u);
  EXPECT_EQ(claude.pull_request_links[0].number, 1);

  const auto codex = session_facts(AgentSource::Codex, records, SessionContext{});
  EXPECT_TRUE(codex.messages.empty());
  EXPECT_TRUE(codex.tool_events.empty());
  ASSERT_EQ(codex.pull_request_links.size(), 1u);
  EXPECT_EQ(codex.pull_request_links[0].number, 2);

  EXPECT_EQ(session_facts(AgentSource::Cursor, records, SessionContext{}),
            collector_contracts::facts::SessionFacts{});
}

}  // namespace
}  // namespace collector_parser::assemble
