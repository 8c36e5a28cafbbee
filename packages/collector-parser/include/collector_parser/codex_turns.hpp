// Codex records sorted into kinds, and the turns of a rollout: user messages and
// assistant turns, the latter carrying the token usage Codex reported for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/codex_usage.hpp"

namespace collector_parser::codex_turns {

enum class CodexRecordKind : std::uint8_t { User = 0, Assistant = 1, TokenCount = 2, Other = 3 };

// User and assistant messages by role; every other response item is assistant-side;
// token-count events; everything else (a record that is not an object too) is Other.
CodexRecordKind classify(const collector_contracts::json::Value& record);

struct CodexTurn {
  std::optional<codex_usage::CodexTokenUsage> usage;         // only on turns made by a token count
  const collector_contracts::json::Value* record = nullptr;  // into the unit's records
  std::int64_t turn_index = 0;
  collector_contracts::enums::Role role = collector_contracts::enums::Role::User;

  bool operator==(const CodexTurn&) const = default;
};

// The turns in record order; their records lie in strictly increasing positions.
// A token count whose cumulative total differs from the previous one makes an assistant
// turn (the difference of the totals as usage, or the event's last-call usage when the
// total went back) and takes the place of the pending assistant record; an equal total
// changes nothing. Differences saturate at the int64 bounds.
std::vector<CodexTurn> turns(std::span<const collector_contracts::json::Value> records);

}  // namespace collector_parser::codex_turns
