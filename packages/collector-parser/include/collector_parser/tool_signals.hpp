// Navigation signature of a shell command and the error category of a failed tool call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector_contracts/enums.hpp"

namespace collector_parser::tool_signals {

struct NavigationClassification {
  bool is_navigation = false;
  collector_contracts::enums::NavigationKind kind = collector_contracts::enums::NavigationKind::None;
  collector_contracts::enums::NavigationHintCoverage hint_coverage =
      collector_contracts::enums::NavigationHintCoverage::NotApplicable;
  std::string path_hint;     // raw: redact and cut before it reaches a fact
  std::string pattern_hint;  // raw: redact and cut before it reaches a fact

  bool operator==(const NavigationClassification&) const = default;
};

// An absent command and one that is empty after trimming give the not_applicable shape.
NavigationClassification classify_navigation(std::optional<std::string_view> command);

// The words after the program that are not options; a word in `value_flags` also drops
// the word after it.
std::vector<std::string> positional_args(std::span<const std::string> words,
                                         std::span<const std::string_view> value_flags);

// The value of the first of `flags` given as "FLAG VALUE" or "FLAG=VALUE".
std::optional<std::string> flag_value(std::span<const std::string> words,
                                      std::span<const std::string_view> flags);

NavigationClassification classify_find(std::span<const std::string> words);

// First matching phrase group wins; phrases match ASCII-case-insensitively as substrings.
std::pair<collector_contracts::enums::ErrorCategoryCoverage, collector_contracts::enums::ErrorCategory>
classify_tool_error(collector_contracts::enums::ToolStatus status,
                    std::optional<std::string_view> error_text);

}  // namespace collector_parser::tool_signals
