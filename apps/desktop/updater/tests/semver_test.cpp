/*
 * Checks version parsing and ordering against semantic versioning rules through the header's parse
 * and compare functions. The local order helper parses two strings and compares them, and each
 * test feeds it pairs or single strings. Three groups are covered: pairs that must rank strictly
 * in order, in both directions; forms that must rank equal because a leading "v" and build
 * metadata are ignored; and strings that parse must reject, together with the boundary values it
 * must still accept.
 */
#include "vantrel_desktop/update/semver.hpp"

#include <gtest/gtest.h>

namespace vantrel_desktop::update::semver {
namespace {

// Parses both strings and returns their three-way comparison; when parsing fails, the expectation
// names both inputs so the failing pair is identifiable.
std::strong_ordering order(std::string_view a, std::string_view b) {
  const auto x = parse(a);
  const auto y = parse(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  return compare(*x, *y);
}

// Each pair is checked in both directions, so compare must give less one way and greater the
// other, not merely a value that differs from equal.
TEST(SemverTest, PrecedenceFollowsSemver) {
  // Each pair: the first ranks strictly below the second.
  const std::pair<std::string_view, std::string_view> kAscending[] = {
      {"0.1.9", "0.1.25"},  // numeric, not textual
      {"0.1.25", "0.2.0"},
      {"0.9.99", "1.0.0"},
      {"0.1.26-rc.1", "0.1.26"},  // a pre-release below its release
      {"0.1.25", "0.1.26-rc.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},       // a prefix ranks lower
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},  // numeric identifiers as numbers
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-Z", "1.0.0-a"},  // ASCII order
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"},
  };
  // The last pair holds pre-release identifiers far beyond the 64-bit range, so numeric
  // identifiers must compare by value without overflowing: 23 nines rank below 1 followed by 23
  // zeros, because the second has one digit more.
  for (const auto& [low, high] : kAscending) {
    EXPECT_EQ(order(low, high), std::strong_ordering::less) << low << " < " << high;
    EXPECT_EQ(order(high, low), std::strong_ordering::greater) << high << " > " << low;
  }
}

// A leading "v" and anything after "+" leave precedence unchanged; "+a" and "+b" on the same
// pre-release still rank equal.
TEST(SemverTest, LeadingVAndBuildMetadataDoNotChangeTheVersion) {
  EXPECT_EQ(order("v0.2.0", "0.2.0"), std::strong_ordering::equal);
  EXPECT_EQ(order("0.2.0+build.7", "0.2.0"), std::strong_ordering::equal);
  EXPECT_EQ(order("0.2.0-rc.1+a", "0.2.0-rc.1+b"), std::strong_ordering::equal);
  // The build text is still kept after parsing: the pre-release splits at dots into {"rc","1"},
  // while the build stays one undivided string.
  const auto v = parse("v1.2.3-rc.1+exp.sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1U);
  EXPECT_EQ(v->minor, 2U);
  EXPECT_EQ(v->patch, 3U);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "exp.sha.5114f85");
}

// Rejected forms include fewer or more than three core numbers, leading zeros in core or numeric
// pre-release parts, empty identifiers, characters outside letters, digits and hyphen, surrounding
// spaces, a capital or doubled "v", a second "+", and a major of 2^64.
TEST(SemverTest, RejectsInvalidVersions) {
  for (const std::string_view bad : {"",
                                     "v",
                                     "1",
                                     "1.2",
                                     "1.2.3.4",
                                     "01.2.3",
                                     "1.02.3",
                                     "1.2.03",
                                     "1.2.3-",
                                     "1.2.3-01",
                                     "1.2.3-a..b",
                                     "1.2.3+",
                                     "1.2.3+a..b",
                                     "1.2.3-a_b",
                                     " 1.2.3",
                                     "1.2.3 ",
                                     "V1.2.3",
                                     "vv1.2.3",
                                     "-1.2.3",
                                     "1.2.x",
                                     "18446744073709551616.0.0",
                                     "1.2.3-rc.1+build+again"}) {
    EXPECT_FALSE(parse(bad)) << '"' << bad << '"';
  }
  // 2^64 − 1 parses while 2^64 in the list above does not, so core numbers are bounded exactly by
  // the unsigned 64-bit range.
  EXPECT_TRUE(parse("18446744073709551615.0.0"));
  // A lone "0" has no leading zero, so it is a valid numeric identifier.
  EXPECT_TRUE(parse("1.2.3-0"));
  // "0a" contains a letter, so it is alphanumeric and may start with zero; a lone "-" also counts
  // as an alphanumeric identifier.
  EXPECT_TRUE(parse("1.2.3-0a.-"));
}

}  // namespace
}  // namespace vantrel_desktop::update::semver
