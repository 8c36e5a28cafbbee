// Token usage of Codex token-count events.
#pragma once

#include <cstdint>
#include <optional>

#include "collector_contracts/json.hpp"

namespace collector_parser::codex_usage {

struct CodexTokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_output_tokens = 0;
  std::int64_t total_tokens = 0;

  bool operator==(const CodexTokenUsage&) const = default;
};

// The session's cumulative totals of a token-count payload, as stored: nothing unless
// the payload, its "info" and "info"."total_token_usage" are objects. A count that is
// missing or not an int64 integer reads as 0.
std::optional<CodexTokenUsage> cumulative_usage(const collector_contracts::json::Value* payload);

// The latest call's usage ("info"."last_token_usage") with the cached input taken out
// of the input (floored at 0); its total is the stored one, else the sum of the uncached
// input, the cached input and the output. Nothing under the same conditions as above.
// Never overflows: sums and differences saturate at the int64 bounds.
std::optional<CodexTokenUsage> last_token_usage(const collector_contracts::json::Value* payload);

}  // namespace collector_parser::codex_usage
