// The parser's one entry: a unit's records and context in, its five fact lists out.
#pragma once

#include <span>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::assemble {

// Pure and infallible: each emitter skips what it cannot read.
collector_contracts::facts::SessionFacts session_facts(
    collector_contracts::enums::AgentSource source, std::span<const collector_contracts::json::Value> records,
    const SessionContext& context);

}  // namespace collector_parser::assemble
