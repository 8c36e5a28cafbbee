#include "collector_parser/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace collector_parser::text {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WhiteSpace, ExactlyTheWhiteSpaceProperty) {
  for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                           U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U'\u180E', U'\u200B', U'\uFEFF', U'a', U'\u0008', U'\u200C', U'\u001F'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("\u00A0\u3000 x y\u2028\u0085\r\n"), "x y");
  EXPECT_EQ(trim("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(trim("x\xC2"), "x\xC2");  // a truncated sequence is not white space
}

TEST(SplitWhiteSpace, RunsOfUnicodeWhiteSpace) {
  EXPECT_THAT(split_white_space("  git\u00A0commit \u3000-m\tx "), ElementsAre("git", "commit", "-m", "x"));
  EXPECT_THAT(split_white_space("a\u200Bb"), ElementsAre("a\u200Bb"));
  EXPECT_THAT(split_white_space("\u2028 \u0085"), IsEmpty());
}

TEST(SplitCommandWords, QuotesEscapesAndSeparators) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"grep '' x", {"grep", "x"}},
      {"grep \"a b\" c", {"grep", "a b", "c"}},
      {"cat a.txt | grep x", {"cat", "a.txt"}},
      {"cd src && ls", {"cd", "src"}},
      {"echo 'a;b' ; rm", {"echo", "a;b"}},
      {"'C:\\tools\\rg' x", {"C:\\tools\\rg", "x"}},
      {"C:\\tools\\rg x", {"C:toolsrg", "x"}},
      {"\"a\\\"b\" c", {"a\"b", "c"}},
      {"a\\ b", {"a b"}},
      {"a\u00A0b c", {"a\u00A0b", "c"}},  // only space, tab, LF and CR split
      {"'unclosed x", {"unclosed x"}},
      {"x\\", {"x"}},
      {"|", {}},
      {"''", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_words(c.line), c.words) << c.line;
}

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\uFFFDb");
  EXPECT_EQ(lossy_utf8("a\xE2\x82"), "a\uFFFD");                // truncated: one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong
  EXPECT_FALSE(is_valid_utf8("0123456789abcde\xFF"));
  EXPECT_TRUE(is_valid_utf8("0123456789abcdef\xF0\x9F\x98\x80"));
}

TEST(AsciiLower, LeavesOtherLettersAlone) {
  EXPECT_EQ(ascii_lower("GREP Ä \u212A"), "grep Ä \u212A");
  EXPECT_TRUE(ascii_iequals("Src", "sRC"));
  EXPECT_FALSE(ascii_iequals("\u00C4", "\u00E4"));
}

}  // namespace
}  // namespace collector_parser::text
