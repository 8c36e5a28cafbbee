// The parent's history a forked Codex rollout carries: when a session is forked, its new
// rollout begins with its own session_meta, then holds the parent's records written again,
// and only then the fork's own turns. Facts are still built from the whole rollout (turn
// numbers and usage baselines stay where they are); those built from a replayed record are
// then left out, so the parent's turns are not counted again for every fork.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "collector_contracts/json.hpp"

namespace collector_parser::codex_replay {

// The positions [begin, end) of the replayed records; empty for a rollout read whole.
struct ReplayRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  [[nodiscard]] bool empty() const { return begin >= end; }
  // Whether `record`, an element of `records`, lies in the replay.
  [[nodiscard]] bool holds(std::span<const collector_contracts::json::Value> records,
                           const collector_contracts::json::Value& record) const {
    if (empty()) return false;
    const auto at = static_cast<std::size_t>(&record - records.data());
    return at >= begin && at < end;
  }

  bool operator==(const ReplayRange&) const = default;
};

// The Unix second a turn start ("task_started" event or "turn_context") says its turn
// began: its payload's `started_at` (integer seconds or an RFC 3339 text; 0 is no time),
// else the millisecond time of a UUID v7 `turn_id`. Nothing when it carries neither.
std::optional<std::int64_t> turn_start_second(const collector_contracts::json::Value* payload);

// The replay of a rollout. A rollout is a fork when its first session_meta names a
// non-empty `forked_from_id`; the replay starts at the first later session_meta whose
// `id` is that parent, and ends before the first later turn start that began at or after
// the fork's creation (the first session_meta's time), both to the second. A turn start
// without a time of its own ends it when written 10 s or more after the creation, since
// the replay is written all at once. Nothing ends it: it runs to the end. Empty when the
// rollout is not a fork, holds no parent session_meta, or the creation time is unreadable.
// Cheap for rollouts that are not forks: it stops at their first session_meta.
ReplayRange replay_range(std::span<const collector_contracts::json::Value> records);

}  // namespace collector_parser::codex_replay
