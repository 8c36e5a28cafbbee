#include "collector_parser/assemble.hpp"

#include <gtest/gtest.h>

namespace collector_parser::assemble {
namespace {

namespace json = collector_contracts::json;
using collector_contracts::enums::AgentSource;

TEST(SessionFacts, EmptyRecordsGiveEmptyListsForEverySource) {
  for (const AgentSource source : collector_contracts::enums::kAllSources) {
    EXPECT_EQ(session_facts(source, {}, SessionContext{}), collector_contracts::facts::SessionFacts{});
  }
}

TEST(SessionFacts, TheSourceChoosesTheEmitters) {
  json::Parser parser;
  std::vector<json::Value> records;
  records.push_back(*parser.parse(R"({"type":"user","message":{"content":"hello"}})"));
  EXPECT_EQ(session_facts(AgentSource::Claude, records, SessionContext{}).messages.size(), 1u);
}

}  // namespace
}  // namespace collector_parser::assemble
