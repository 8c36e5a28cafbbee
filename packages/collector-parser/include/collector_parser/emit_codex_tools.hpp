// Codex tool events. For now: the redacting excerpt and the excerpt budget that all three
// tool emitters share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector_parser/redaction.hpp"

namespace collector_parser::emit_codex_tools {

inline constexpr std::size_t kCommandExcerptLimit = 1024;
inline constexpr std::size_t kErrorExcerptLimit = 4096;
inline constexpr std::size_t kExcerptBudget = 5120;
inline constexpr std::size_t kNavigationHintLimit = 256;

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

}  // namespace collector_parser::emit_codex_tools
