/*
 * Tests the UTF-8 helpers with small tables of byte strings. lossy and is_valid must agree on
 * every input; trim and is_blank strip only Unicode white space and stop at invalid bytes;
 * valid_prefix_length and prefix_bytes_of_chars count in bytes; decode_at reports code point,
 * length and validity.
 */
#include "collector_contracts/utf8.hpp"

#include <gtest/gtest.h>

namespace collector_contracts::utf8 {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A cut-short sequence counts as one maximal invalid run and gets one U+FFFD, while the
  // surrogate's three bytes are each replaced. An embedded NUL is valid and passes through.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},                          // truncated 3-byte sequence: one mark
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte invalid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.in;
    // Valid exactly when the lossy repair changes nothing, so each row checks is_valid against
    // lossy.
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");          // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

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
  // The result is a byte count. For "caf\xc3\xa9" it is 3 ASCII bytes plus the 2-byte é, which is
  // 5.
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(valid_prefix_length(bytes), expected) << bytes;
  }
}

TEST(Utf8, TrimLeavesInvalidBytes) {
  EXPECT_EQ(trim(" \t\r\n x y \xe3\x80\x80\xc2\xa0"), "x y");  // U+3000, U+00A0
  EXPECT_EQ(trim("\xe2\x80\x8b"
                 "x"),
            "\xe2\x80\x8b"
            "x");  // U+200B is not white space
  // Trimming stops at the invalid byte and keeps it; only the trailing space goes.
  EXPECT_EQ(trim("x\xff "), "x\xff");
  EXPECT_TRUE(is_blank("\xe2\x80\xa8 \x0b"));  // U+2028 and a vertical tab
  // An invalid byte is not white space, so the text is not blank.
  EXPECT_FALSE(is_blank(" \xff "));
}

TEST(Utf8, PrefixOfCharacters) {
  // 'a' is 1 byte and 'é' is 2, so two characters take 3 bytes.
  EXPECT_EQ(prefix_bytes_of_chars("a\xc3\xa9z", 2), 3u);
  // Asking for more characters than exist gives the whole length.
  EXPECT_EQ(prefix_bytes_of_chars("ab", 5), 2u);
}

TEST(Utf8, DecodeAndWhiteSpaceSet) {
  EXPECT_EQ(decode_at("\xE2\x82\xAC", 0).code_point, U'\u20AC');
  // A cut sequence reports the 2 bytes it spans, with valid false.
  EXPECT_EQ(decode_at("\xE2\x82", 0).length, 2u);
  EXPECT_FALSE(decode_at("\xE2\x82", 0).valid);
  for (char32_t c : {U'\u0009', U'\u000D', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                     U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\u180E', U'\u200B', U'\uFEFF', U'\u0008', U'x'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace collector_contracts::utf8
