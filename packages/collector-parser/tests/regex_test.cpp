#include "collector_parser/regex.hpp"

#include <gtest/gtest.h>

namespace collector_parser::regex {
namespace {

struct MatchCase {
  const char* pattern;
  const char* subject;
  bool matches;
};

TEST(Regex, UnicodeClassesAndAnchors) {
  const MatchCase cases[] = {
      {R"(^a\sb$)", "a\u00A0b", true},
      {R"(^a\sb$)", "a\u2028b", true},
      {R"(^a\sb$)", "a\u0085b", true},
      {R"(^a\sb$)", "a\u3000b", true},
      {R"(^a\sb$)", "a\u180Eb", false},
      {R"(^a\sb$)", "a\u200Bb", false},
      {R"(^a\Sb$)", "a\u00A0b", false},
      {R"(^a[^/\s]b$)", "a\u3000b", false},
      {R"(^\d{3}$)", "\u0661\u0662\u0663", true},  // Arabic-Indic digits
      {R"(^\d$)", "\u00B2", false},
      {R"((?i)^kelvin$)", "\u212Aelvin", true},
      {R"((?i)^[a-z]+$)", "\u212A", true},
      {R"(^[a-z]+$)", "\u212A", false},
      {R"(\bcaf\b)", "caf\u00E9", false},  // é is a word character
      {"\\bcaf\u00E9\\b", "caf\u00E9!", true},
      {R"(\be\b)", "e\u0301", false},  // a combining mark is a word character
      {R"(\bx\b)", "\u0301x", false},
      {R"(\bx\b)", "-x-", true},
      {R"(\b(?:\d\d|[01]?\d)\b)", "\u00E912", false},  // groups and optional atoms next to \b
      {R"(\b(?:\d\d|[01]?\d)\b)", "-12-", true},
      {R"(\b[01]?x)", "\u00E9x", false},
      {R"(x\B)", "x\u0301", true},
      {R"(\b\w+\b)", "\u2460", false},  // circled digit one is not a word character
      {R"(^\w$)", "\u24B6", true},      // circled A is Alphabetic
      {R"(^\w$)", "\u200D", true},      // join control
      {R"((?m)^a$)", "a\r\nb", false},  // CR is not a line end
      {R"((?m)^b$)", "a\nb\n", true},
      {R"((?m)^$)", "a\n", true},  // a line start after the final newline
      {R"(a$)", "a\n", false},     // `$` is the very end without (?m)
      {R"(^b)", "a\nb", false},
      {R"(a.b)", "a\nb", false},
  };
  for (const MatchCase& c : cases) {
    const Regex re("test pattern", c.pattern);
    bool error = true;
    EXPECT_EQ(re.is_match(c.subject, &error), c.matches) << c.pattern << " on " << c.subject;
    EXPECT_FALSE(error);
  }
}

TEST(Regex, EmptyMatchRightAfterAMatchIsSkipped) {
  const Regex re("test pattern", "a*");
  const ReplaceResult result = re.replace_all("baaac", "-");
  ASSERT_TRUE(result.text);
  EXPECT_EQ(*result.text, "-b-c-");
  EXPECT_EQ(result.count, 3u);
  const ReplaceResult unicode = Regex("test pattern", "x*").replace_all("\u00E9", "-");
  EXPECT_EQ(unicode.text.value_or("?"), "-\u00E9-");  // steps over whole characters
}

TEST(Regex, TemplatesAndUnsetGroups) {
  const Regex re("test pattern", "(a)|(b)");
  EXPECT_EQ(re.replace_all("abc", "[${1}|${2}]").text.value_or("?"), "[a|][|b]c");
  EXPECT_EQ(re.replace_all("a", "$${1}$x${9}").text.value_or("?"), "${1}$x");
  const ReplaceResult none = re.replace_all("xyz", "-");
  EXPECT_FALSE(none.text);
  EXPECT_EQ(none.count, 0u);
}

TEST(Regex, ReplacerMayKeepAMatch) {
  const Regex re("test pattern", R"(\d+)");
  const ReplaceResult result =
      re.replace_all("1 22 333", [](std::string_view subject, const Captures& captures, std::string& out) {
        if (captures.text(subject, 0).size() != 2) return false;
        out += "#";
        return true;
      });
  EXPECT_EQ(result.text.value_or("?"), "1 # 333");
  EXPECT_EQ(result.count, 1u);
}

TEST(Regex, MatchErrorIsNotNoMatch) {
  const Regex catastrophic("test pattern", "(a+)+$");
  const CountResult counted = catastrophic.count(std::string(40, 'a') + "b");
  EXPECT_TRUE(counted.error);
  EXPECT_TRUE(catastrophic.replace_all(std::string(40, 'a') + "b", "x").error);
  bool error = false;
  EXPECT_FALSE(Regex("test pattern", "a").is_match("a\xFF", &error));
  EXPECT_TRUE(error);
}

TEST(RegexDeathTest, CompileFailureNamesThePattern) {
  EXPECT_DEATH(Regex("broken pattern", "(unclosed").count("x"), "^broken pattern: ");
  EXPECT_DEATH(Regex("flag pattern", "a(?i)b").count("x"), "^flag pattern: ");
}

}  // namespace
}  // namespace collector_parser::regex
