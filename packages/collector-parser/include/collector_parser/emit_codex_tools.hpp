// Codex tool events, and the redacting excerpt and excerpt budget that all three tool
// emitters share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/codex_replay.hpp"
#include "collector_parser/redaction.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_codex_tools {

inline constexpr std::size_t kCommandExcerptLimit = 1024;
inline constexpr std::size_t kErrorExcerptLimit = 4096;
inline constexpr std::size_t kExcerptBudget = 5120;
inline constexpr std::size_t kNavigationHintLimit = 256;
// The longest call-to-output time taken as a duration (30 days), inclusive.
inline constexpr std::int64_t kMaxDurationMs = 2'592'000'000;

// Redacts the whole text, then cuts it to at most `limit` bytes at a character boundary.
// The count is that of the whole redacted text, also when the cut removes the marker.
redaction::RedactionResult excerpt(std::optional<std::string_view> text, std::size_t limit);

// The four free-text fields of one tool event under the shared budget.
struct ToolExcerpts {
  std::string command_excerpt;
  std::string error_excerpt;
  std::string navigation_path_hint;
  std::string navigation_pattern_hint;
  std::int64_t dropped_sensitive = 0;  // the sum of the four counts
};

// `error_text` is the text already given to the error classification; the hints are the
// raw hints of the navigation classification.
ToolExcerpts tool_excerpts(std::optional<std::string_view> command,
                           std::optional<std::string_view> error_text, std::string_view path_hint,
                           std::string_view pattern_hint);

// The exit code an output text reports: group 1 of the first line (ASCII case ignored)
// "Process exited with code N" followed by nothing but spaces and tabs whose N fits
// int64. A line ending in "\r\n" does not match. Nothing when no line qualifies, and
// nothing when the search itself fails.
std::optional<std::int64_t> exit_code(std::string_view output);

// One fact per tool call (either form of codex_calls) with a "call_id", in record order,
// paired with the last output of that id, of either form, anywhere in the unit (also one
// written before its call). The command is read only for "exec_command"; the outcome is
// "success" for exit code 0, "failure" with the whole output as error text for any other,
// "unknown" without an output or an exit code. `duration_ms` is set only when both the
// call and its output carry their own readable time and the output lies 0 to 30 days
// after the call. Every text from the call or its output reaches the fact redacted. Calls
// in `replay` give no facts but keep their places in the count. Pure; never fails.
std::vector<collector_contracts::facts::AgentToolEventFact> codex_tool_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context,
    const codex_replay::ReplayRange& replay = {});

}  // namespace collector_parser::emit_codex_tools
