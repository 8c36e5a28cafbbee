/*
 * Checks the built-in endpoint table and the environment lookups against it. The first test maps
 * Convex site URLs to ingest URLs. The second reads a variable with a fallback. The third builds
 * the sign-in endpoints from overrides. Each table-driven test streams its row's input after the
 * expectation, so a failure names the case.
 */
#include "collector_embedder/defaults.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "vantrel_test/env.hpp"

namespace collector_embedder::defaults {
namespace {

TEST(Defaults, IngestUrlForKnownSitesOnly) {
  const auto& e = builtin();
  const std::string prod(e.production_convex_site_url);
  const std::string dev(e.development_convex_site_url);
  std::string upper = prod;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127; the upper-cased copy
  // checks that matching is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string site;
    std::optional<std::string> expected;
  };
  // Any number of trailing slashes is stripped, so prod + "///" still maps to production, while a
  // space on either side, other case, an unknown host or an empty string give no ingest URL.
  const Case cases[] = {
      {prod, std::string(e.production_ingest_url)},
      {prod + "/", std::string(e.production_ingest_url)},
      {prod + "///", std::string(e.production_ingest_url)},
      {dev + "/", std::string(e.development_ingest_url)},
      {prod + " ", std::nullopt},
      {" " + prod, std::nullopt},
      {upper, std::nullopt},
      {"https://elsewhere.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ingest_url_for_convex(c.site), c.expected) << c.site;
}

TEST(Defaults, EnvOrDefaultKeepsOnlyNonBlankUtf8Values) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Unset, empty, ASCII-blank, Unicode-blank (no-break and ideographic space) and invalid UTF-8
  // values all fall back; a value with content is returned as is, surrounding spaces included.
  const Case cases[] = {
      {std::nullopt, "fallback"},
      {"", "fallback"},
      {" \t ", "fallback"},
      {"\xC2\xA0\xE3\x80\x80", "fallback"},  // Unicode blanks only
      {"https://x\xFF", "fallback"},         // not UTF-8
      {" x ", " x "},
      {"https://override.test", "https://override.test"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's set or unset is undone before the next case runs.
    vantrel_test::ScopedEnv env;
    if (c.value) {
      env.set("VANTREL_TEST_ENDPOINT", *c.value);
    } else {
      env.unset("VANTREL_TEST_ENDPOINT");
    }
    EXPECT_EQ(env_or_default("VANTREL_TEST_ENDPOINT", "fallback"), c.expected) << c.value.value_or("(unset)");
  }
}

// With the site variable unset the production site comes from the built-in table, while the ingest
// override is taken verbatim, even a bare loopback address.
TEST(Defaults, SignInEndpointsTakeTheOverrides) {
  vantrel_test::ScopedEnv env;
  env.unset("VANTREL_CONVEX_SITE_URL");
  env.set("VANTREL_INGEST_URL", "http://127.0.0.1:9");
  const auto endpoints = sign_in_endpoints();
  EXPECT_EQ(endpoints.convex_site_url, builtin().production_convex_site_url);
  EXPECT_EQ(endpoints.ingest_url, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace collector_embedder::defaults
