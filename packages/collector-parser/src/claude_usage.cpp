/*
 * Reads the token counts of a Claude record's message usage into one value. A count that is absent
 * or not an integer reads as 0, and the cache-creation total falls back to the sum of its two
 * parts.
 */
#include "collector_parser/claude_usage.hpp"

#include "collector_contracts/saturating.hpp"

namespace collector_parser::claude_usage {

namespace json = collector_contracts::json;

std::int64_t i64_field_or_zero(const json::Value* value, std::string_view key) {
  return json::integer(json::get(value, key)).value_or(0);
}

std::optional<ClaudeMessageUsage> message_usage(const json::Value& record) {
  const json::Value* message = json::get(record, "message");
  if (json::object(message) == nullptr) return std::nullopt;
  const auto id = json::text(json::get(message, "id"));
  const json::Value* usage = json::get(message, "usage");
  // A record needs both a text message id and a usage object, or it yields no usage at all.
  if (!id || json::object(usage) == nullptr) return std::nullopt;

  ClaudeMessageUsage out;
  out.message_id = std::string(*id);
  out.input_tokens = i64_field_or_zero(usage, "input_tokens");
  out.output_tokens = i64_field_or_zero(usage, "output_tokens");
  out.cache_read_tokens = i64_field_or_zero(usage, "cache_read_input_tokens");
  const json::Value* cache_creation = json::get(usage, "cache_creation");
  if (json::object(cache_creation) != nullptr) {
    out.cache_creation_5m_tokens = i64_field_or_zero(cache_creation, "ephemeral_5m_input_tokens");
    out.cache_creation_1h_tokens = i64_field_or_zero(cache_creation, "ephemeral_1h_input_tokens");
  }
  // An explicit total wins over the parts. Without one, 5m 100 and 1h 20 give 120, and the sum
  // saturates instead of overflowing.
  out.cache_creation_tokens = json::integer(json::get(usage, "cache_creation_input_tokens"))
                                  .value_or(collector_contracts::saturating_add(
                                      out.cache_creation_5m_tokens, out.cache_creation_1h_tokens));
  return out;
}

}  // namespace collector_parser::claude_usage
