// Codex message facts: one per turn, assistant turns with the usage of their token count.
#pragma once

#include <span>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/codex_replay.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_codex {

// One fact per turn (codex_turns::turns), in turn order. A turn's model is the one the
// latest "turn_context" record named at the turn record's position ("" before any).
// Pure; records that do not fit are skipped. Turns whose record lies in `replay` are left
// out; the others keep the index and usage they have with nothing left out.
std::vector<collector_contracts::facts::AgentMessageFact> codex_message_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context,
    const codex_replay::ReplayRange& replay = {});

}  // namespace collector_parser::emit_codex
