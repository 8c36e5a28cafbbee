/*
 * Checks the release manifest parser. `parse` takes the JSON text and returns one of two things.
 * On success it gives the version (also as `parsed_version`), the optional `notes` and `pub_date`,
 * and the linux-x86_64 entry's URL and decoded signature. On failure it gives an error whose
 * message is "invalid release manifest: " followed by the problem. `with_top` wraps chosen
 * top-level members around a single linux-x86_64 entry, so each failing case changes just one part
 * of an otherwise valid manifest.
 */
#include "vantrel_desktop/update/manifest.hpp"

#include <gtest/gtest.h>

namespace vantrel_desktop::update::manifest {
namespace {

// "c2ln" is the base64 of "sig".
constexpr std::string_view kEntry = R"({"url":"https://dl.example/v/vantrel-desktop.gz","signature":"c2ln"})";

// `top_members` is spliced in as raw JSON text, so a case can repeat a key or give a member the
// wrong type. The entry defaults to `kEntry` unless a case passes its own.
std::string with_top(const std::string& top_members, std::string_view entry = kEntry) {
  return "{" + top_members + R"(,"platforms":{"linux-x86_64":)" + std::string(entry) + "}}";
}

TEST(ManifestTest, ReadsOurTargetAndSkipsTheRest) {
  // Unknown top-level keys, other platforms (even malformed ones such as a numeric url) and
  // unknown entry keys such as size are all skipped. A leading "v" stays in `version` and still
  // parses, with minor 2.
  const auto m = parse(R"({"version":"v0.2.0","notes":"Fixes.","pub_date":"2025-02-01T10:00:00Z","extra":[1],
    "platforms":{"darwin-aarch64":{"url":7},"linux-x86_64":{"signature":"c2ln","url":"https://dl.example/a/b.gz","size":3}}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "v0.2.0");
  EXPECT_EQ(m->parsed_version.minor, 2U);
  EXPECT_EQ(m->notes, "Fixes.");
  EXPECT_EQ(m->pub_date, "2025-02-01T10:00:00Z");
  EXPECT_EQ(m->url, "https://dl.example/a/b.gz");
  EXPECT_EQ(m->signature_text, "sig");

  // A null `notes` counts as absent, like a `pub_date` that is missing altogether.
  const auto bare = parse(with_top(R"("version":"0.2.0","notes":null)"));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(ManifestTest, RejectsWhatIsNotAStrictManifest) {
  // Duplicate keys are refused at each level: top level, inside platforms, and inside the entry.
  // Trailing text after a complete object is reported as not JSON.
  const std::pair<std::string, std::string> kCases[] = {
      {"", "not JSON"},
      {"[1]", "not a JSON object"},
      {"{\"version\":\"0.2.0\"} x", "not JSON"},
      {"\xff", "not UTF-8"},
      {with_top(R"("version":"0.2.0","version":"0.3.0")"), "duplicate key `version` in the manifest"},
      {with_top(R"("notes":"n")"), "missing `version`"},
      {with_top(R"("version":2)"), "`version` is not a string"},
      {with_top(R"("version":"2.0")"), "`version` is not a semantic version: 2.0"},
      {with_top(R"("version":"0.2.0","notes":1)"), "`notes` is not a string"},
      {with_top(R"("version":"0.2.0","pub_date":false)"), "`pub_date` is not a string"},
      {R"({"version":"0.2.0"})", "missing `platforms`"},
      {R"({"version":"0.2.0","platforms":[]})", "`platforms` is not an object"},
      {R"({"version":"0.2.0","platforms":{"darwin-aarch64":{}}})", "no package for linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{},"linux-x86_64":{}}})",
       "duplicate key `linux-x86_64` in `platforms`"},
      {with_top(R"("version":"0.2.0")", "\"x\""), "the entry for linux-x86_64 is not an object"},
      {with_top(R"("version":"0.2.0")", R"({"signature":"c2ln"})"), "missing `url`"},
      {with_top(R"("version":"0.2.0")", R"({"url":"","signature":"c2ln"})"), "`url` is empty"},
      {with_top(R"("version":"0.2.0")", R"({"url":"https://a/b","url":"https://a/c","signature":"c2ln"})"),
       "duplicate key `url` in linux-x86_64"},
      {with_top(R"("version":"0.2.0")", R"({"url":"https://a/b"})"), "missing `signature`"},
      {with_top(R"("version":"0.2.0")", R"({"url":"https://a/b","signature":null})"),
       "`signature` is not a string"},
      {with_top(R"("version":"0.2.0")", R"({"url":"https://a/b","signature":"c2ln!"})"),
       "`signature` is not base64"},
  };
  for (const auto& [text, problem] : kCases) {
    const auto m = parse(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message(), "invalid release manifest: " + problem) << text;
  }
}

}  // namespace
}  // namespace vantrel_desktop::update::manifest
