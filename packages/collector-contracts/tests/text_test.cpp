#include "collector_contracts/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace collector_contracts::text {
namespace {

// Only A-Z fold; bytes of other scripts (here the UTF-8 of "Ä" and "İ") stay as they are.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("LocalHOST-9_\xC3\x84\xC4\xB0"), "localhost-9_\xC3\x84\xC4\xB0");
  EXPECT_TRUE(ascii_iequals("HTTP", "http"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("http", "https"));
  EXPECT_TRUE(ascii_istarts_with("HTTP://x", "http:"));
  EXPECT_FALSE(ascii_istarts_with("htt", "http:"));
  EXPECT_TRUE(is_ascii_alnum('z') && is_ascii_alnum('0') && !is_ascii_alnum('_') && !is_ascii_alnum('\xC3'));
}

// Both cases count; the bytes just outside each digit range and high bytes do not.
TEST(HexDigitValue, ReadsBothCasesAndNothingElse) {
  const std::pair<char, int> kCases[] = {{'0', 0},  {'9', 9},  {'a', 10},    {'f', 15}, {'A', 10},
                                         {'F', 15}, {'/', -1}, {':', -1},    {'`', -1}, {'g', -1},
                                         {'@', -1}, {'G', -1}, {'\xC3', -1}, {'\0', -1}};
  for (const auto& [c, value] : kCases) EXPECT_EQ(hex_digit_value(c), value) << static_cast<int>(c);
}

// An error text quotes at most 64 characters of an outside value, cut between
// characters, never inside one.
TEST(QuotedPrefix, KeepsAShortValueAndCutsALongOneAtACharacter) {
  const std::string a64(64, 'a');
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";  // "é", two bytes each
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""},
      {"0.2.0", "0.2.0"},
      {a64, a64},                          // exactly the limit: nothing cut
      {a64 + "b", a64 + "\u2026"},         // one over
      {e64 + "\xC3\xA9", e64 + "\u2026"},  // 65 two-byte characters: 128 bytes kept
      {"x" + e64, "x" + e64.substr(0, 126) + "\u2026"},
      {std::string(800000, 'a'), a64 + "\u2026"},  // the size seen in the field
      {"ok\xFFz", "ok\xEF\xBF\xBDz"},              // an invalid byte shows as U+FFFD
  };
  for (const auto& [value, quoted] : kCases) {
    EXPECT_EQ(quoted_prefix(value), quoted) << value.substr(0, 80);
  }
  // A four-byte character and an invalid sequence each count as one character.
  EXPECT_EQ(quoted_prefix("\xF0\x9F\x98\x80\xE2\x82xyz", 3), "\xF0\x9F\x98\x80\xEF\xBF\xBDx\u2026");
}

}  // namespace
}  // namespace collector_contracts::text
