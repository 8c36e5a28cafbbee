// Claude Code tool events, and the content-block numbering they share with file events.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_claude_tools {

// Calls visit(record, message_id, block, block_index) for every element of `content` of
// every record whose message has an `id` text and a `content` array. The index counts
// the elements of each message id from 0, across all records that share the id, so the
// tool event and the file event of one call carry the same index.
template <typename Visit>
void for_each_message_block(std::span<const collector_contracts::json::Value> records, Visit&& visit) {
  namespace json = collector_contracts::json;
  std::unordered_map<std::string_view, std::int64_t> counters;
  for (const json::Value& record : records) {
    const json::Value* message = json::get(record, "message");
    const auto id = json::text(json::get(message, "id"));
    const json::Array* content = json::array(json::get(message, "content"));
    if (!id || content == nullptr) continue;
    std::int64_t& counter = counters[*id];
    for (const json::Value& block : *content) visit(record, *id, block, counter++);
  }
}

// What the facts read of a record's toolUseResult, which otherwise repeats a call's whole
// output (a command's, a file read or edited in full): a reader may keep only these
// members of it.
inline constexpr std::string_view kToolUseResultRead[] = {"durationMs", "interrupted", "stderr"};
inline constexpr collector_contracts::json::Pruning kRecordPruning{"toolUseResult", kToolUseResultRead};

// One fact per tool_use block with a text `id`, in transcript order, folded with the
// last tool result that carries its id.
std::vector<collector_contracts::facts::AgentToolEventFact> claude_tool_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context);

}  // namespace collector_parser::emit_claude_tools
