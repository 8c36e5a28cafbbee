/*
 * Reads fields from Cursor records. tool_block takes a tool's name, status, call id and result
 * from toolFormerData. Its params are JSON text inside a string, so they are parsed a second time
 * to find a target path and a command. The time and id readers fall back to the session context
 * when a record lacks its own value.
 */
#include "collector_parser/cursor_records.hpp"

#include "collector_parser/timestamp.hpp"

namespace collector_parser::cursor_records {

namespace json = collector_contracts::json;

std::optional<ToolBlock> tool_block(const json::Value& record) {
  const json::Value* data = json::get(record, "toolFormerData");
  if (json::object(data) == nullptr) return std::nullopt;

  ToolBlock block;
  // A missing name or status becomes an empty string, while the call id and result stay optional.
  block.name = json::text(json::get(data, "name")).value_or("");
  block.status = json::text(json::get(data, "status")).value_or("");
  block.tool_call_id = json::text(json::get(data, "toolCallId"));
  block.result = json::text(json::get(data, "result"));

  const auto params_text = json::text(json::get(data, "params"));
  // Without params, and below without a parsable object, the block is returned with no path or
  // command.
  if (!params_text) return block;
  // One parser per thread: emitters may run on several threads at once.
  thread_local json::Parser parser;
  const std::optional<json::Value> params = parser.parse(*params_text);
  if (!params || json::object(&*params) == nullptr) return block;
  const json::Value* target = json::get(*params, "targetFile");
  // effectiveUri is used only when targetFile is absent. A targetFile that is present but not text
  // gives no path at all.
  if (target == nullptr) target = json::get(*params, "effectiveUri");
  if (const auto path = json::text(target)) block.path = std::string(*path);
  if (const auto command = json::text(json::get(*params, "command"))) block.command = std::string(*command);
  return block;
}

std::optional<std::int64_t> created_at(const json::Value& record) {
  const json::Value* value = json::get(record, "createdAt");
  // An integer is taken as milliseconds as it stands; text is parsed as RFC 3339; any other value
  // gives nothing.
  if (const auto ms = json::integer(value)) return ms;
  if (const auto text = json::text(value)) return timestamp::rfc3339_to_epoch_ms(*text);
  return std::nullopt;
}

std::int64_t event_at(const json::Value& record, const SessionContext& context) {
  if (const auto ms = created_at(record)) return *ms;
  // 0 when neither the record nor the session has a time.
  return context.vendor_started_at.value_or(0);
}

std::string session_id(const json::Value& record, const SessionContext& context) {
  // The record's own composer id wins over the session's.
  if (const auto id = json::text(json::get(record, "__composer_id"))) return std::string(*id);
  return context.vendor_session_id;
}

std::optional<std::string> message_id(const json::Value& record) {
  if (const auto id = json::text(json::get(record, "bubbleId"))) return std::string(*id);
  return std::nullopt;
}

}  // namespace collector_parser::cursor_records
