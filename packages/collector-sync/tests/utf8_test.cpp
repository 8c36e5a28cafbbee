#include "collector_sync/utf8.hpp"

#include <gtest/gtest.h>

namespace collector_sync::utf8 {
namespace {

TEST(Utf8, ValidPrefixStopsAtTheFirstInvalidOrCutCharacter) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"plain ascii text, longer than eight", 35},
      {"caf\xc3\xa9", 5},
      {"ab\xe2\x82", 2},         // cut inside a three-byte character
      {"ab\xffz", 2},            // invalid byte
      {"\xc0\xaf", 0},           // overlong
      {"x\xed\xa0\x80", 1},      // surrogate
      {"\xf4\x90\x80\x80", 0},   // above U+10FFFF
      {"\xf0\x9f\x98\x80!", 5},  // four-byte character
      {"12345678\x80", 8},       // continuation byte right after an ASCII run
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(valid_prefix_length(bytes), expected) << bytes;
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\n x y \xe3\x80\x80\xc2\xa0"), "x y");  // U+3000, U+00A0
  EXPECT_EQ(trim("\xe2\x80\x8b"
                 "x"),
            "\xe2\x80\x8b"
            "x");  // U+200B is not white space
  EXPECT_EQ(trim("x\xff "), "x\xff");
  EXPECT_TRUE(is_blank("\xe2\x80\xa8 \x0b"));  // U+2028 and a vertical tab
  EXPECT_FALSE(is_blank(" \xff "));
}

TEST(Utf8, PrefixOfCharacters) {
  EXPECT_EQ(prefix_bytes_of_chars("a\xc3\xa9z", 2), 3u);
  EXPECT_EQ(prefix_bytes_of_chars("ab", 5), 2u);
}

}  // namespace
}  // namespace collector_sync::utf8
