/*
 * Finds the stretch of a forked Codex session's records that repeats its parent session, so
 * emitters can skip it. replay_range reads the fork's creation time and parent id from the first
 * session_meta record, then looks for the parent's own session_meta record later on. The range
 * starts there and ends at the first turn start that belongs to the fork. A turn start belongs to
 * the fork when its start second is at or after the creation second, or, if it has no start
 * second, when it was written at least kReplayWriteWindowMs after creation. turn_start_second
 * finds that second from an integer, an RFC 3339 text or a UUID v7 turn id.
 */
#include "collector_parser/codex_replay.hpp"

#include <string_view>

#include "collector_contracts/text.hpp"
#include "collector_parser/timestamp.hpp"

namespace collector_parser::codex_replay {

namespace json = collector_contracts::json;
using collector_contracts::text::hex_digit_value;

namespace {

// The replay is written at once when the fork is made; a turn start written this long
// after the creation is the fork's own.
constexpr std::int64_t kReplayWriteWindowMs = 10'000;

// Rounds toward negative infinity, not toward zero: 1500 gives 1, and -1500 gives (-1500 - 500) /
// 1000 = -2.
std::int64_t floor_second(std::int64_t ms) { return (ms - ((ms % 1000) + 1000) % 1000) / 1000; }

// The Unix milliseconds in the first 48 bits of a UUID v7 text (8-4-4-4-12 hex digits,
// version 7, the RFC variant); nothing for any other text.
std::optional<std::int64_t> uuid_v7_millis(std::string_view id) {
  // 32 hex digits plus 4 dashes.
  if (id.size() != 36) return std::nullopt;
  std::int64_t millis = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return std::nullopt;
      continue;
    }
    const int digit = hex_digit_value(id[i]);
    if (digit < 0) return std::nullopt;
    // Positions 0-7 and 9-12 are the first 12 hex digits, which are the 48 time bits.
    if (i < 13) millis = millis * 16 + digit;
  }
  const int variant = hex_digit_value(id[19]);
  // Position 14 holds the version digit, and the variant digit must be 8 through b, whose top two
  // bits are 10.
  if (id[14] != '7' || variant < 8 || variant > 11) return std::nullopt;
  return millis;
}

std::optional<std::int64_t> record_millis(const json::Value& record) {
  const auto time = json::text(json::get(record, "timestamp"));
  if (!time) return std::nullopt;
  return timestamp::rfc3339_to_epoch_ms(*time);
}

bool is_turn_start(const json::Value& record) {
  const auto type = json::text(json::get(record, "type"));
  if (type == "turn_context") return true;
  return type == "event_msg" && json::text(json::get(json::get(record, "payload"), "type")) == "task_started";
}

}  // namespace

std::optional<std::int64_t> turn_start_second(const json::Value* payload) {
  const json::Value* started_at = json::get(payload, "started_at");
  // A zero second is treated as absent, so the text form and then the turn id are tried.
  if (const auto seconds = json::integer(started_at); seconds && *seconds != 0) return *seconds;
  if (const auto text = json::text(started_at)) {
    if (const auto ms = timestamp::rfc3339_to_epoch_ms(*text)) return floor_second(*ms);
  }
  if (const auto turn_id = json::text(json::get(payload, "turn_id"))) {
    if (const auto ms = uuid_v7_millis(*turn_id)) return floor_second(*ms);
  }
  return std::nullopt;
}

ReplayRange replay_range(std::span<const json::Value> records) {
  std::size_t first = 0;
  while (first < records.size() && json::text(json::get(records[first], "type")) != "session_meta") ++first;
  // No session_meta record at all means there is no replay, and the default range is returned.
  if (first == records.size()) return {};
  const auto parent = json::text(json::get(json::get(records[first], "payload"), "forked_from_id"));
  // Only a session that names a non-empty parent is a fork.
  if (!parent || parent->empty()) return {};
  const auto created_ms = record_millis(records[first]);
  if (!created_ms) return {};
  const std::int64_t created_second = floor_second(*created_ms);

  // The search starts after the fork's own session_meta record, so a record with the parent's id
  // is found only among the copied records.
  std::size_t begin = first + 1;
  while (begin < records.size() &&
         (json::text(json::get(records[begin], "type")) != "session_meta" ||
          json::text(json::get(json::get(records[begin], "payload"), "id")) != *parent)) {
    ++begin;
  }
  if (begin == records.size()) return {};

  std::size_t end = begin + 1;
  for (; end < records.size(); ++end) {
    const json::Value& record = records[end];
    if (!is_turn_start(record)) continue;
    if (const auto second = turn_start_second(json::get(record, "payload"))) {
      // A turn start with a known second before the creation second came from the parent and stays
      // inside the range.
      if (*second >= created_second) break;
      continue;
    }
    const auto written_ms = record_millis(record);
    // With no start second, the record's write time decides. A record without a readable timestamp
    // stays in the replay.
    if (written_ms && *written_ms - *created_ms >= kReplayWriteWindowMs) break;
  }
  // end is one past the last replayed record; if no fork turn is found, it is records.size().
  return ReplayRange{begin, end};
}

}  // namespace collector_parser::codex_replay
