// Cursor file events: one per tool call that reads, edits, creates or deletes a path.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_cursor_files {

// The operation a tool name stands for, from substrings of its ASCII-lowered form tested
// in order: "delete"; "create" or "new_file"; "edit", "search_replace" or "write" (an
// edit, never a write); "read_file". None when no rule matches.
std::optional<collector_contracts::enums::FileOperation> operation_of(std::string_view tool_name);

// In bubble order, `source_block_index` counting these events from 0 on their own. A
// call's outcome does not matter: a failed edit is still an edit. Pure; never fails.
std::vector<collector_contracts::facts::AgentFileEventFact> cursor_file_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context);

}  // namespace collector_parser::emit_cursor_files
