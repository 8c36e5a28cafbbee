/*
 * Reads Codex token usage from a token_count payload's info object. cumulative_usage takes the
 * running totals as written. last_token_usage takes the latest call's counts and splits the cached
 * input out of the input count.
 */
#include "collector_parser/codex_usage.hpp"

#include <algorithm>

#include "collector_contracts/saturating.hpp"

namespace collector_parser::codex_usage {

namespace json = collector_contracts::json;
using collector_contracts::saturating_add;
using collector_contracts::saturating_sub;

namespace {

const json::Value* usage_object(const json::Value* payload, std::string_view key) {
  const json::Value* info = json::get(payload, "info");
  // A payload or info that is not an object, or a usage field that is not an object, gives nullptr
  // and so no usage.
  if (json::object(payload) == nullptr || json::object(info) == nullptr) return nullptr;
  const json::Value* usage = json::get(info, key);
  return json::object(usage) == nullptr ? nullptr : usage;
}

std::int64_t count(const json::Value* usage, std::string_view key) {
  // A missing or non-integer count reads as 0.
  return json::integer(json::get(usage, key)).value_or(0);
}

}  // namespace

std::optional<CodexTokenUsage> cumulative_usage(const json::Value* payload) {
  const json::Value* usage = usage_object(payload, "total_token_usage");
  if (usage == nullptr) return std::nullopt;
  return CodexTokenUsage{count(usage, "input_tokens"), count(usage, "cached_input_tokens"),
                         count(usage, "output_tokens"), count(usage, "reasoning_output_tokens"),
                         count(usage, "total_tokens")};
}

std::optional<CodexTokenUsage> last_token_usage(const json::Value* payload) {
  const json::Value* usage = usage_object(payload, "last_token_usage");
  if (usage == nullptr) return std::nullopt;
  const std::int64_t cached = count(usage, "cached_input_tokens");
  CodexTokenUsage out;
  // Input 120 with 20 cached gives 100; if cached exceeds input, the result is clamped to 0.
  out.input_tokens = std::max<std::int64_t>(saturating_sub(count(usage, "input_tokens"), cached), 0);
  out.cached_input_tokens = cached;
  out.output_tokens = count(usage, "output_tokens");
  out.reasoning_output_tokens = count(usage, "reasoning_output_tokens");
  const auto total = json::integer(json::get(usage, "total_tokens"));
  out.total_tokens =
      total ? *total : saturating_add(saturating_add(out.input_tokens, cached), out.output_tokens);
  return out;
}

}  // namespace collector_parser::codex_usage
