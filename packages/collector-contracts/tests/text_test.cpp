#include "collector_contracts/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace collector_contracts::text
