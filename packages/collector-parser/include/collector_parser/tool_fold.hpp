// A tool call folded with its result, and the signal fields every tool emitter fills the
// same way (command words, outcome, error category, navigation, redacted excerpts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"

namespace collector_parser::tool_fold {

// The result side of one call.
struct ResultInfo {
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> error_text;
  bool is_error = false;
  bool interrupted = false;

  bool operator==(const ResultInfo&) const = default;
};

// One call with the last result that answered it.
struct FoldedToolEvent {
  std::string tool_use_id;
  collector_contracts::enums::ToolStatus status = collector_contracts::enums::ToolStatus::Unknown;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> error_text;

  bool operator==(const FoldedToolEvent&) const = default;
};

// Unknown without a result or when the call was interrupted; else failure or success.
FoldedToolEvent fold(std::string_view tool_use_id, const ResultInfo* result);

// The trimmed text of a tool_result block's `content`: the text itself, or the `text`
// members of its array items joined by line feeds. Nothing when that is empty.
std::optional<std::string> result_content_text(const collector_contracts::json::Value& block);

// Fills the command signature, status, error category, navigation signature, the four
// excerpts and `dropped_sensitive` of a tool event. `error_text` is the text behind the
// category and the error excerpt (absent unless the call failed). Every text that comes
// from the call goes through redaction before it reaches the fact, the command words too.
void fill_tool_signals(collector_contracts::facts::AgentToolEventFact& fact,
                       std::optional<std::string_view> command, collector_contracts::enums::ToolStatus status,
                       std::optional<std::string_view> error_text);

// A text of the call that is not one of the excerpts (tool name, path) as it may go into
// the fact; the redaction count is added to `dropped_sensitive`.
std::string redacted_text(collector_contracts::facts::AgentToolEventFact& fact, std::string_view text);

// The repository-relative form of `file_path`, the same as a file event's, then
// redacted, with the count added to the event. Only the relative form is redacted: the
// root never leaves the machine. It is redacted as if rooted at "/", so a relative form
// that begins with a home directory (under the root "/") keeps its user name masked.
std::string redacted_repo_path(collector_contracts::facts::AgentToolEventFact& fact,
                               std::string_view repo_root, std::string_view file_path);

}  // namespace collector_parser::tool_fold
