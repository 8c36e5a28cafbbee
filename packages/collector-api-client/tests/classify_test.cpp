/*
 * Unit tests for the client's pure helpers: reading a reply body, describing a send failure,
 * building the ingest URL and framing gzip output. None of them needs a server.
 */
#include <gtest/gtest.h>

#include "collector_api_client/client.hpp"

namespace collector_api_client::client {
namespace {

// Unknown keys may repeat and hold any JSON, and sessions reaches the uint32 maximum. Yet a wrong
// type, a negative, fractional or out-of-range number, a repeated known key, trailing text or a
// non-object drops every field, not only the bad one.
TEST(ResponseBody, ReadsKnownKeysAndDropsEverythingOnAnyViolation) {
  const auto full = parse_response_body(
      R"({"error":"e","reason":"r","detail":"d","min_desktop_version":"1.2","min_parser_version":"3",)"
      R"("sessions":4294967295,"skipped_conflict":0,"extra":[1,{"x":null}],"extra":2})");
  EXPECT_EQ(full.error, "e");
  EXPECT_EQ(full.reason, "r");
  EXPECT_EQ(full.detail, "d");
  EXPECT_EQ(full.min_desktop_version, "1.2");
  EXPECT_EQ(full.min_parser_version, "3");
  EXPECT_EQ(full.sessions, 4294967295u);
  EXPECT_EQ(full.skipped_conflict, 0u);

  // A null for a known key reads as absent without spoiling the other keys, and whitespace after
  // the object is allowed.
  const auto nulls = parse_response_body(R"({"sessions":null,"reason":"x"} )");
  EXPECT_FALSE(nulls.sessions.has_value());
  EXPECT_EQ(nulls.reason, "x");

  const char* broken[] = {
      "",
      "not json",
      "[]",
      R"({"reason":"x","sessions":"3"})",
      R"({"reason":"x","sessions":-1})",
      R"({"reason":"x","sessions":1.0})",
      R"({"reason":"x","sessions":4294967296})",
      R"({"reason":"x","sessions":true})",
      R"({"reason":5})",
      R"({"reason":"x","reason":"y"})",
      R"({"reason":"x"} trailing)",
      R"({"reason":"x"}{})",
  };
  for (const char* body : broken) {
    const auto read = parse_response_body(body);
    EXPECT_FALSE(read.reason.has_value()) << body;
    EXPECT_FALSE(read.sessions.has_value()) << body;
  }
}

TEST(SendErrorText, JoinsKindsAndCauses) {
  // The four flags are, in order, timeout, connect, request and body. Each set flag is named after
  // "; kind=", joined by commas, and each cause is added as "; caused by: ". With no flags and no
  // causes, the message stands alone.
  EXPECT_EQ(describe_send_error({"boom", false, false, false, false, {}}), "boom");
  EXPECT_EQ(describe_send_error({"refused", false, true, true, false, {"tcp connect", "os error 111"}}),
            "refused; kind=connect,request; caused by: tcp connect; caused by: os error 111");
  EXPECT_EQ(describe_send_error({"slow", true, false, true, false, {}}), "slow; kind=timeout,request");
  EXPECT_EQ(describe_send_error({"cut", false, false, false, true, {"reset"}}),
            "cut; kind=body; caused by: reset");
}

// Every trailing slash is dropped before "/v1/ingest" is appended, and a base path is kept.
TEST(Endpoint, TrailingSlashesGoAndAPathStays) {
  EXPECT_EQ(ingest_endpoint("https://x.test"), "https://x.test/v1/ingest");
  EXPECT_EQ(ingest_endpoint("https://x.test///"), "https://x.test/v1/ingest");
  EXPECT_EQ(ingest_endpoint("https://x.test/base/"), "https://x.test/base/v1/ingest");
}

// 18 bytes is the smallest gzip member: a 10-byte header and an 8-byte trailer. "hello hello
// hello" is 17 bytes, so the lowest byte of the trailer's length field is 17.
TEST(Gzip, OneMemberWithoutNameAndZeroTime) {
  const auto packed = gzip("hello hello hello");
  ASSERT_TRUE(packed.ok());
  const auto& bytes = packed.value();
  ASSERT_GE(bytes.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  EXPECT_EQ(bytes[2], 8);                               // deflate
  EXPECT_EQ(bytes[3], 0);                               // no name, comment or extra field
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));  // modification time 0
  // Trailer: the input length, little-endian.
  EXPECT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 4]), 17);
}

}  // namespace
}  // namespace collector_api_client::client
