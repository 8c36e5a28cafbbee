// Cursor message facts: one per user bubble and per assistant bubble that says something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_cursor {

// Where a walk over a composer's bubbles stands.
struct MessageWalk {
  std::span<const collector_contracts::json::Value> records;
  std::size_t position = 0;
  std::int64_t produced = 0;  // facts returned so far: the next turn index
  const SessionContext* context = nullptr;
};

// The fact of the next message bubble at or after the walk's position, which then moves
// past it; none at the end. Only an integral "type" counts: 1 (a user bubble, always)
// or 2 (an assistant bubble with a non-empty "text" or "thinking"."text").
std::optional<collector_contracts::facts::AgentMessageFact> next_message_fact(MessageWalk& walk);

// Every message fact of the composer, in bubble order. Pure; never fails.
std::vector<collector_contracts::facts::AgentMessageFact> cursor_message_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context);

}  // namespace collector_parser::emit_cursor
