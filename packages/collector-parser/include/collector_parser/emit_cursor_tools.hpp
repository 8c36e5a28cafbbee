// Cursor tool events: one per bubble whose tool call has a name.
#pragma once

#include <span>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_cursor_tools {

// In bubble order, `source_block_index` counting these events from 0. The status comes
// from the call's exact status text ("completed" success, "error" failure with the result
// as its error text, anything else unknown); every text from the call is redacted. Pure;
// never fails.
std::vector<collector_contracts::facts::AgentToolEventFact> cursor_tool_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context);

}  // namespace collector_parser::emit_cursor_tools
