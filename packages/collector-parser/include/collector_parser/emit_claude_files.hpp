// Claude Code file events.
#pragma once

#include <span>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_claude_files {

// One fact per Read, Write, Edit or MultiEdit call with a text `file_path`, in transcript
// order; block indexes are those of the tool events.
std::vector<collector_contracts::facts::AgentFileEventFact> claude_file_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context);

}  // namespace collector_parser::emit_claude_files
