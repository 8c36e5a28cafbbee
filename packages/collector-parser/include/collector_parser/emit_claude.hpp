// Claude Code message facts.
#pragma once

#include <span>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_claude {

// One fact per user prompt and per distinct assistant message id, in record order.
std::vector<collector_contracts::facts::AgentMessageFact> claude_message_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context);

}  // namespace collector_parser::emit_claude
