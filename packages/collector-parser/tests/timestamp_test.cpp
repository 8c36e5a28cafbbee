#include "collector_parser/timestamp.hpp"

#include <gtest/gtest.h>

namespace collector_parser::timestamp {
namespace {

TEST(Rfc3339, AcceptedAndRefusedTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T12:00:00.5+01:00", 1709204400500},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00-05:00", 1704121200000},
      {"2024-01-01 10:00:00z", 1704103200000},
      {"2024-01-01t10:00:00Z", 1704103200000},
      {"2024-01-01T10:00:00", std::nullopt},
      {"2024-01-01T10:00:00+05", std::nullopt},
      {"2024-01-01T10:00:00+0530", std::nullopt},
      {"2024-01-01t10:00:00.123456Z", 1704103200123},
      {"2024-01-01T10:00:00.9999Z", 1704103200999},
      {"2024-01-01T10:00:00.Z", 1704103200000},
      {"2024-01-01T10:00:00.1a2Z", std::nullopt},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2017-01-01T00:00:00Z", 1483228800000},
      {"2016-12-31T23:58:60Z", std::nullopt},
      {"2024-1-5T3:4:5Z", 1704423845000},
      {"2024-01-05T03:04:05Z", 1704423845000},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00Z", -62167219200000},
      {"", std::nullopt},
      {"2024-01-01T", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-01-01T10:00:00+24:00", std::nullopt},
      {"2024-01-01T10:00:00+05:60", std::nullopt},
      {"2024-01-01T10:00:00+05:30", 1704083400000},
      {"+2024-+01-01T10:00:00Z", 1704103200000},
      {"-0-01-01T00:00:00Z", std::nullopt},  // four pieces at "-"
      {"2024-01-01T10:00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2024-01-01T10:00:00.\xc3\xa9Z", std::nullopt},
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00 +05:30", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_to_epoch_ms(c.text), c.ms) << c.text;
  }
}

TEST(Rfc3339, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
}

TEST(Rfc3339, FractionToMillis) {
  EXPECT_EQ(fraction_to_millis(""), 0);
  EXPECT_EQ(fraction_to_millis("5"), 500);
  EXPECT_EQ(fraction_to_millis("05"), 50);
  EXPECT_EQ(fraction_to_millis("123"), 123);
  EXPECT_EQ(fraction_to_millis("99999999999999999999999"), 999);
  EXPECT_EQ(fraction_to_millis("1 "), std::nullopt);
}

TEST(EventAt, FallsBackToSessionStartThenZero) {
  EXPECT_EQ(event_at("1970-01-01T00:00:01Z", 5), 1000);
  EXPECT_EQ(event_at("garbage", 5), 5);
  EXPECT_EQ(event_at(std::nullopt, 5), 5);
  EXPECT_EQ(event_at("garbage", std::nullopt), 0);
}

}  // namespace
}  // namespace collector_parser::timestamp
