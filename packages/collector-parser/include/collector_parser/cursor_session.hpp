// The session fields of a Cursor composer and the repository its tool calls point at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "collector_contracts/json.hpp"

namespace collector_parser::cursor_session {

struct CursorSessionFields {
  std::optional<std::int64_t> started_at_ms;
  std::string composer_id;
  std::string model;  // "" also when the composer names the model "default"

  bool operator==(const CursorSessionFields&) const = default;
};

// Read from the keys the unit reader injects into the first bubble only; an empty list
// or a first bubble that is not a non-empty object gives no start, no id and no model.
CursorSessionFields cursor_session_fields(std::span<const collector_contracts::json::Value> records);

// The longest common directory of the absolute tool paths ("/" first) of the bubbles,
// joined with "/"; none when no path counts or the common part holds only the root.
// Pure text work: nothing on disk is looked at.
std::optional<std::string> cursor_repo_hint(std::span<const collector_contracts::json::Value> records);

}  // namespace collector_parser::cursor_session
