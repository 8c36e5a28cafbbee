// The session header of a Claude Code transcript, and the agent depth of any transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_sync::claude_session {

// Each field from the first record that has it as a non-blank string (trimmed); the start
// time is the earliest readable "timestamp" of all records.
collector_parser::SessionFields claude_session_fields(
    const std::vector<collector_contracts::json::Value>& records);

// 1 when a piece of the path between slashes or backslashes is exactly "subagents".
std::int64_t agent_depth_from_transcript_path(std::string_view path);

// Shared with the Codex reader: a string member trimmed of white space, nothing when it
// is missing, not a string or blank.
std::optional<std::string_view> string_value(const collector_contracts::json::Value* value);

// The earliest top-level "timestamp" of the object records that converts to a time.
std::optional<std::int64_t> earliest_timestamp(const std::vector<collector_contracts::json::Value>& records);

}  // namespace collector_sync::claude_session
