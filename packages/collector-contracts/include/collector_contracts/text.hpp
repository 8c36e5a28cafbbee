// ASCII-only character tests and case folding: the same on every machine, whatever
// the C locale says (std::tolower and friends follow it); and the short form in which
// an error text quotes a value from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace collector_contracts::text {

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || is_ascii_upper(c); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// The value of a hex digit, 0-9, a-f or A-F; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-cases the ASCII letters A-Z only; every other byte stays as it is.
constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equal once both are lower-cased by ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` begins with `prefix`, ASCII letters compared without case.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// How many characters of an outside value an error text quotes.
inline constexpr std::size_t kQuotedChars = 64;

// `value` as an error text quotes it: at most its first `max_chars` characters, then
// "…" when anything was cut. A value from outside (a reply, a manifest, a file) can be
// any size, and the error text goes whole to the window and the log. The cut falls on a
// character boundary; an invalid UTF-8 sequence counts as one character and shows as
// U+FFFD, so the result is always valid UTF-8.
std::string quoted_prefix(std::string_view value, std::size_t max_chars = kQuotedChars);

}  // namespace collector_contracts::text
