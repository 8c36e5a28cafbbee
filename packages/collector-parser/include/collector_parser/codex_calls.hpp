// Codex tool calls in either of the two forms Codex writes them: a "function_call" whose
// "arguments" is text holding JSON, or a "custom_tool_call" (the patch tool's form in
// newer rollouts) whose "input" is the tool's text itself. Each is answered by an output
// of its own form ("function_call_output", "custom_tool_call_output") with the same keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "collector_contracts/json.hpp"

namespace collector_parser::codex_calls {

enum class CallForm : std::uint8_t { Function, Custom };

// The form of a payload that is an object of either call type; nothing for any other.
std::optional<CallForm> call_form(const collector_contracts::json::Value* payload);

// Whether a payload is an object of either output type.
bool is_call_output(const collector_contracts::json::Value* payload);

// The text that stands for the call's arguments: a function call's "arguments", a custom
// call's "input"; nothing when that is not text.
std::optional<std::string_view> call_arguments(const collector_contracts::json::Value* payload,
                                               CallForm form);

}  // namespace collector_parser::codex_calls
