/*
 * Turns each named Cursor tool block into a tool event, reading success or failure from the
 * block's status and passing its command and any error result to tool_fold::fill_tool_signals.
 */
#include "collector_parser/emit_cursor_tools.hpp"

#include <optional>
#include <string_view>

#include "collector_parser/cursor_records.hpp"
#include "collector_parser/tool_fold.hpp"

namespace collector_parser::emit_cursor_tools {

namespace json = collector_contracts::json;
using collector_contracts::enums::ToolStatus;
using collector_contracts::facts::AgentToolEventFact;

std::vector<AgentToolEventFact> cursor_tool_facts(std::span<const json::Value> records,
                                                  const SessionContext& context) {
  std::vector<AgentToolEventFact> facts;
  for (const json::Value& record : records) {
    const auto block = cursor_records::tool_block(record);
    // Records without a tool block or with an empty tool name are skipped without taking an index.
    if (!block || block->name.empty()) continue;

    AgentToolEventFact fact;
    fact.vendor_session_id = cursor_records::session_id(record, context);
    fact.vendor_message_id = cursor_records::message_id(record);
    if (block->tool_call_id) fact.tool_use_id = std::string(*block->tool_call_id);
    fact.source_block_index = static_cast<std::int64_t>(facts.size());
    fact.event_at = cursor_records::event_at(record, context);
    fact.tool_name = tool_fold::redacted_text(fact, block->name);

    ToolStatus status = ToolStatus::Unknown;
    std::optional<std::string_view> error_text;
    // Only "completed" and "error" set a status; any other value stays Unknown, and only an error
    // passes the result on as error text.
    if (block->status == "completed") {
      status = ToolStatus::Success;
    } else if (block->status == "error") {
      status = ToolStatus::Failure;
      error_text = block->result;
    }
    tool_fold::fill_tool_signals(fact, block->command, status, error_text);
    facts.push_back(std::move(fact));
  }
  return facts;
}

}  // namespace collector_parser::emit_cursor_tools
