// RFC 3339 time texts to epoch milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace collector_parser::timestamp {

// A date and a time separated by a space, "T" or "t", with a required zone.
std::optional<std::int64_t> rfc3339_to_epoch_ms(std::string_view text);

// Days from 1970-01-01 to the proleptic Gregorian date; negative before 1970.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// Milliseconds of fraction-of-second digits (truncated past three); nothing when a
// character is not an ASCII digit.
std::optional<std::int64_t> fraction_to_millis(std::string_view digits);

}  // namespace collector_parser::timestamp

namespace collector_parser::timestamp {

// A fact's time: its record's own time when readable, else the session's start, else 0.
inline std::int64_t event_at(std::optional<std::string_view> record_time,
                             std::optional<std::int64_t> vendor_started_at) {
  if (record_time) {
    if (const auto ms = rfc3339_to_epoch_ms(*record_time)) return *ms;
  }
  return vendor_started_at.value_or(0);
}

}  // namespace collector_parser::timestamp
