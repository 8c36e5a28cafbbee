// What the parser reads from one Cursor bubble outside the message fields: its tool call
// and the per-bubble fields every Cursor emitter shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::cursor_records {

// The tool call of one bubble ("toolFormerData"). The views point into the record.
struct ToolBlock {
  // The parameters' "targetFile" when that key is present (also when it is not text,
  // which gives none), else their "effectiveUri".
  std::optional<std::string> path;
  std::optional<std::string> command;
  std::string_view name;    // "" when missing or not text
  std::string_view status;  // "" when missing or not text
  std::optional<std::string_view> tool_call_id;
  std::optional<std::string_view> result;

  bool operator==(const ToolBlock&) const = default;
};

// None when the record is not an object or holds no "toolFormerData" object. "params" is
// a text holding a JSON object; anything else there (an object itself, a text that does
// not parse) gives no path and no command, and the other fields are still read.
std::optional<ToolBlock> tool_block(const collector_contracts::json::Value& record);

// A bubble's "createdAt": an integer within int64 as it is, a text through
// rfc3339_to_epoch_ms; none for anything else.
std::optional<std::int64_t> created_at(const collector_contracts::json::Value& record);

// The time of a fact from this bubble: its own time, else the session start, else 0.
std::int64_t event_at(const collector_contracts::json::Value& record, const SessionContext& context);

// "__composer_id" when it is text, else the context's session id.
std::string session_id(const collector_contracts::json::Value& record, const SessionContext& context);

// "bubbleId" when it is text, else none.
std::optional<std::string> message_id(const collector_contracts::json::Value& record);

}  // namespace collector_parser::cursor_records
