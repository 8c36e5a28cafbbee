/*
 * Turns each enumeration of the fact records into its wire text. Every enumeration has one
 * constant table of texts, and its text() overload reads that table through one bounds-checked
 * lookup keyed by the enumerator's underlying value. These texts are what the JSON writers put on
 * the wire, so editing, reordering or inserting a table entry changes every record that carries
 * the value.
 */
#include "collector_contracts/enums.hpp"

#include <array>
#include <cstddef>

namespace collector_contracts::enums {
namespace {

// A table position stands for an underlying value: the text at index i belongs to the enumerator
// whose integer is i, so each table must list its texts in the enumeration's numeric order.
template <typename E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& texts, E value) {
  const auto index = static_cast<std::size_t>(value);
  // Any value at or past N gives an empty view instead of reading past the array; the JSON writers
  // then emit it as the empty string "".
  return index < N ? texts[index] : std::string_view{};
}

// Each array's declared size must match its initializer count: more texts fail to compile, while
// fewer leave the trailing positions as empty views that would quietly write "" for those values.
// A new enumerator needs its text appended at the matching index.
constexpr std::array<std::string_view, 3> kSource = {"claude", "codex", "cursor"};
constexpr std::array<std::string_view, 5> kRole = {"user", "assistant", "system", "tool", "other"};
constexpr std::array<std::string_view, 3> kTokenCoverage = {"full", "partial", "missing"};
constexpr std::array<std::string_view, 2> kCacheCoverage = {"full", "missing"};
constexpr std::array<std::string_view, 3> kToolStatus = {"success", "failure", "unknown"};
// Twelve entries, index 0 "unknown" through index 11 "other"; an underlying value of 3, for
// instance, gives "edit_before_read".
constexpr std::array<std::string_view, 12> kErrorCategory = {
    "unknown",
    "missing_file",
    "read_directory",
    "edit_before_read",
    "stale_file_before_edit",
    "external_schema_validation",
    "runtime_env_mismatch",
    "tool_input_validation",
    "human_or_policy_rejection",
    "wrong_tool_name",
    "oversized_read",
    "other",
};
constexpr std::array<std::string_view, 3> kErrorCategoryCoverage = {"not_applicable", "classified",
                                                                    "unknown"};
constexpr std::array<std::string_view, 5> kNavigationKind = {"none", "search", "file_read", "directory_list",
                                                             "directory_change"};
constexpr std::array<std::string_view, 3> kNavigationHintCoverage = {"not_applicable", "structured",
                                                                     "unknown"};
constexpr std::array<std::string_view, 7> kFileOperation = {"read",   "write",  "edit", "create",
                                                            "delete", "rename", "other"};
constexpr std::array<std::string_view, 4> kCapabilityKind = {"base_instructions", "dynamic_tools",
                                                             "mcp_servers", "other"};
constexpr std::array<std::string_view, 3> kConfidence = {"high", "medium", "low"};
constexpr std::array<std::string_view, 3> kEvidence = {"assistant_text", "tool_output", "transcript_record"};

}  // namespace

// One overload per enumeration, each bound to its own table, so the argument's type alone picks
// which table is read.
std::string_view text(AgentSource value) { return lookup(kSource, value); }
std::string_view text(Role value) { return lookup(kRole, value); }
std::string_view text(TokenCoverage value) { return lookup(kTokenCoverage, value); }
std::string_view text(CacheCoverage value) { return lookup(kCacheCoverage, value); }
std::string_view text(ToolStatus value) { return lookup(kToolStatus, value); }
std::string_view text(ErrorCategory value) { return lookup(kErrorCategory, value); }
std::string_view text(ErrorCategoryCoverage value) { return lookup(kErrorCategoryCoverage, value); }
std::string_view text(NavigationKind value) { return lookup(kNavigationKind, value); }
std::string_view text(NavigationHintCoverage value) { return lookup(kNavigationHintCoverage, value); }
std::string_view text(FileOperation value) { return lookup(kFileOperation, value); }
std::string_view text(CapabilityKind value) { return lookup(kCapabilityKind, value); }
std::string_view text(Confidence value) { return lookup(kConfidence, value); }
std::string_view text(Evidence value) { return lookup(kEvidence, value); }

}  // namespace collector_contracts::enums
