// Token usage of one Claude Code record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"

namespace collector_parser::claude_usage {

struct ClaudeMessageUsage : collector_contracts::facts::TokenUsage {
  std::string message_id;

  bool operator==(const ClaudeMessageUsage&) const = default;
};

// Nothing unless the record has a `message` object with an `id` text and a `usage` object.
std::optional<ClaudeMessageUsage> message_usage(const collector_contracts::json::Value& record);

// The integer under `key`, or 0 when `value` is no object, the key is missing or holds no integer.
std::int64_t i64_field_or_zero(const collector_contracts::json::Value* value, std::string_view key);

}  // namespace collector_parser::claude_usage
