/*
 * Parses semantic version strings and orders them. `parse` splits off build metadata after the
 * first '+', then a pre-release after the first '-', and finally requires exactly three
 * dot-separated numbers. For example, "v1.2.3-rc.1+b.5" gives 1, 2 and 3, pre-release {"rc","1"}
 * and build "b.5". `compare` orders by the three numbers, then by pre-release, and ignores build
 * metadata.
 */
#include "vantrel_desktop/update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace vantrel_desktop::update::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits only, no leading zero unless it is "0", fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes, but "01" and "" fail. A value above 2^64-1 makes from_chars report out of range,
  // which also fails.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits on '.'; every identifier must be non-empty and of the allowed characters.
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    // Empty parts fail, so "a..b", a leading or trailing dot, or nothing at all after '+' or '-'
    // is rejected.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version out;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = identifiers(text.substr(plus + 1));
    if (!build) return std::nullopt;
    out.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // The build part is already cut off, so a '-' inside build metadata is never taken as the
  // pre-release start. The first '-' left ends the numeric core.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    // A numeric pre-release identifier carries no leading zero.
    for (const auto& id : *pre) {
      if (id.size() > 1 && id.front() == '0' && all_digits(id)) return std::nullopt;
    }
    out.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // When both lists are empty the result is equal. Otherwise true outranks false, so 1.0.0 is
  // greater than 1.0.0-rc.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release outranks each of its pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool x_num = all_digits(x);
    const bool y_num = all_digits(y);
    if (x_num && y_num) {
      // Equal-length digit strings without leading zeros order like their numbers.
      if (const auto c = x.size() <=> y.size(); c != 0) return c;
      if (const auto c = x <=> y; c != 0) return c;
      continue;
    }
    // Numeric identifiers rank below alphanumeric ones, so 1.0.0-1 is less than 1.0.0-a.
    if (x_num != y_num) return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    if (const auto c = x.compare(y); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // When every shared identifier matches, the longer list wins, so 1.0.0-alpha is less than
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace vantrel_desktop::update::semver
