/*
 * Recognizes Codex tool-call payloads by their type field: function calls and custom tool calls,
 * the outputs of either, and the field each call form keeps its argument text in.
 */
#include "collector_parser/codex_calls.hpp"

namespace collector_parser::codex_calls {

namespace json = collector_contracts::json;

namespace {

// A payload that is not an object gives nothing, so every type comparison below is false for it.
std::optional<std::string_view> payload_type(const json::Value* payload) {
  if (json::object(payload) == nullptr) return std::nullopt;
  return json::text(json::get(payload, "type"));
}

}  // namespace

std::optional<CallForm> call_form(const json::Value* payload) {
  const auto type = payload_type(payload);
  if (type == "function_call") return CallForm::Function;
  if (type == "custom_tool_call") return CallForm::Custom;
  return std::nullopt;
}

bool is_call_output(const json::Value* payload) {
  const auto type = payload_type(payload);
  return type == "function_call_output" || type == "custom_tool_call_output";
}

std::optional<std::string_view> call_arguments(const json::Value* payload, CallForm form) {
  // Custom calls keep their text under "input" and function calls under "arguments"; a missing or
  // non-text field gives nothing.
  return json::text(json::get(payload, form == CallForm::Custom ? "input" : "arguments"));
}

}  // namespace collector_parser::codex_calls
