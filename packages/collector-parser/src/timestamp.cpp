/*
 * Parses an RFC 3339 style date-time into milliseconds since 1970-01-01 UTC, together with the
 * helpers it needs. rfc3339_to_epoch_ms splits the text into date, time and zone. It checks each
 * field's shape and range through split_exact and field_number, then combines the fields through
 * days_from_civil and fraction_to_millis. Any malformed or out-of-range piece yields nullopt
 * rather than a partial value, and no state is kept between calls.
 */
#include "collector_parser/timestamp.hpp"

#include <array>
#include <charconv>
#include <cstddef>

namespace collector_parser::timestamp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then one or more ASCII digits and nothing else, as an int64.
std::optional<std::int64_t> field_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign with no digits after it is rejected here.
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value is reachable.
  std::uint64_t magnitude = 0;
  // from_chars reports an error for magnitudes beyond uint64, and the check below turns that into
  // nullopt.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // Negating 9223372036854775808 as an int64 would overflow, so that one magnitude maps straight
  // to INT64_MIN.
  return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// Splits at every occurrence of `separator`; nothing unless there are exactly N pieces.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> split_exact(std::string_view text, char separator) {
  std::array<std::string_view, N> pieces;
  std::size_t count = 0;
  while (true) {
    const std::size_t at = text.find(separator);
    // This is checked before storing, so a separator found after the Nth piece means too many
    // pieces: "1:2:3:4" with N = 3 fails on the fourth pass.
    if (count == N) return std::nullopt;
    if (at == std::string_view::npos) {
      pieces[count++] = text;
      break;
    }
    pieces[count++] = text.substr(0, at);
    text.remove_prefix(at + 1);
  }
  // Fewer pieces than N also fail, e.g. "2024-01" as a date.
  if (count != N) return std::nullopt;
  return pieces;
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int64_t month_length(std::int64_t year, std::int64_t month) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      // Gregorian rule: 2000 is a leap year, 1900 is not.
      return is_leap(year) ? 29 : 28;
    default:
      // Months 1, 3, 5, 7, 8, 10 and 12 land here; the caller has already limited month to 1..12.
      return 31;
  }
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // C++ division truncates toward zero, so the quotient is stepped down when the remainder is
  // nonzero and the signs differ, giving the floor: floor_div(-1, 400) is -1 rather than 0.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::optional<std::int64_t> fraction_to_millis(std::string_view digits) {
  // Every character must be a digit, even past the third.
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::int64_t millis = 0;
  std::int64_t scale = 100;
  // Only the first three digits count, and the rest are truncated, not rounded: "5" gives 500,
  // "123456" gives 123, and an empty fraction gives 0.
  for (std::size_t i = 0; i < digits.size() && i < 3; ++i) {
    millis += (digits[i] - '0') * scale;
    scale /= 10;
  }
  return millis;
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Years are counted from March, so January and February belong to the previous year and any leap
  // day falls at the end of the year.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // mp is 0 for March through 11 for February.
  const std::int64_t mp = (month + 9) % 12;
  // (153 * mp + 2) / 5 gives the days before month mp in a March-based year, e.g. 306 for January.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the trace is y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> rfc3339_to_epoch_ms(std::string_view text) {
  // The first space, T or t divides date from time, so the date part can contain none of these.
  const std::size_t separator = text.find_first_of(" Tt");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, separator);
  std::string_view rest = text.substr(separator + 1);
  if (rest.empty()) return std::nullopt;

  std::string_view time;
  std::int64_t zone_adjust = 0;
  if (rest.back() == 'Z' || rest.back() == 'z') {
    time = rest.substr(0, rest.size() - 1);
  } else {
    // Without a trailing Z, the last '+' or '-' starts the offset, which must be exactly two
    // colon-separated numbers, hours then minutes.
    const std::size_t sign_at = rest.find_last_of("+-");
    if (sign_at == std::string_view::npos) return std::nullopt;
    time = rest.substr(0, sign_at);
    const auto offset = split_exact<2>(rest.substr(sign_at + 1), ':');
    if (!offset) return std::nullopt;
    const auto oh = field_number((*offset)[0]);
    const auto om = field_number((*offset)[1]);
    if (!oh || !om || *oh < 0 || *oh > 23 || *om < 0 || *om > 59) return std::nullopt;
    const std::int64_t adjust = (*oh * 3600 + *om * 60) * 1000;
    // A '+' offset means local time is ahead of UTC, so it is subtracted: "+02:00" gives
    // zone_adjust -7200000.
    zone_adjust = rest[sign_at] == '+' ? -adjust : adjust;
  }

  const auto ymd = split_exact<3>(date, '-');
  if (!ymd) return std::nullopt;
  const auto year = field_number((*ymd)[0]);
  const auto month = field_number((*ymd)[1]);
  const auto day = field_number((*ymd)[2]);
  if (!year || !month || !day) return std::nullopt;
  // Year and month are limited here before month_length uses them.
  if (*year < 0 || *year > 9999 || *month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > month_length(*year, *month)) return std::nullopt;

  const auto hms = split_exact<3>(time, ':');
  if (!hms) return std::nullopt;
  std::string_view seconds_text = (*hms)[2];
  std::string_view fraction;
  if (const std::size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
    fraction = seconds_text.substr(dot + 1);
    seconds_text = seconds_text.substr(0, dot);
  }
  const auto hours = field_number((*hms)[0]);
  const auto minutes = field_number((*hms)[1]);
  const auto seconds = field_number(seconds_text);
  if (!hours || !minutes || !seconds) return std::nullopt;
  if (*hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59 || *seconds < 0 || *seconds > 60) {
    return std::nullopt;
  }
  // A seconds value of 60 is accepted only at 23:59, and it then yields the same count as 00:00:00
  // of the next day.
  if (*seconds == 60 && !(*hours == 23 && *minutes == 59)) return std::nullopt;
  const auto millis = fraction_to_millis(fraction);
  if (!millis) return std::nullopt;

  // Every field is range-checked above, so none of this can overflow.
  const std::int64_t days = days_from_civil(*year, *month, *day);
  return (days * 86400 + *hours * 3600 + *minutes * 60 + *seconds) * 1000 + *millis + zone_adjust;
}

}  // namespace collector_parser::timestamp
