/*
 * Tests the context module: the identity constants, the main window's settings, the decoded window
 * icon, the updater plugin's JSON, how the page and script are served, the policy extension rule
 * and version parsing. The helpers read the UI sources from VANTREL_UI_DIR and build the
 * 'sha256-…' source form that the served policy is expected to carry. Nonce sources are passed in
 * as functions that fill a 64-bit number or return false when no entropy is available, so one test
 * can fix the nonce and another can make it fail.
 */
#include "vantrel_desktop/context/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace vantrel_desktop::context {
namespace {

// Reads the file as raw bytes so it can be compared byte for byte with the served body; a file
// that cannot be opened yields the empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Hashes the bytes with SHA-256 and base64-encodes the digest, giving the quoted script-src source
// the policy must end with.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // A 32-byte digest encodes to 44 characters plus a terminator, so 64 bytes is enough; n is the
  // length without the terminator.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// A deterministic source, so the expected page and policy can be written out literally.
bool fixed_nonce(std::uint64_t& out) {
  out = 12345678901234567890ull;
  return true;
}
// Simulates a failed entropy read, which serve must report as kNoEntropy when a nonce is needed.
bool no_nonce(std::uint64_t&) { return false; }

TEST(ContextTest, IdentityAndWindow) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 174u);
  EXPECT_EQ(identifier().size(), 21u);
  EXPECT_EQ(package_version(), (PackageVersion{0, 1, 25, "", ""}));
  const WindowConfig& window = main_window();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Vantrel Desktop");
  EXPECT_EQ(window.width, 460);
  EXPECT_EQ(window.height, 620);
  EXPECT_TRUE(window.centered);
  EXPECT_FALSE(window.resizable);
  EXPECT_FALSE(window.visible);
  EXPECT_EQ(bundle_icons().size(), 5u);
}

TEST(ContextTest, WindowIconIsTheDecodedBundleIcon) {
  const auto rgba = window_icon_rgba();
  // The icon is 32 pixels wide in RGBA rows of 4 bytes per pixel; for example, pixel(16, 3) starts
  // at (3*32+16)*4 = 448.
  auto pixel = [&](int x, int y) { return &rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "rounded, transparent corner";
  const unsigned char* fill = pixel(16, 3);
  EXPECT_EQ(fill[0], 0x4f);
  EXPECT_EQ(fill[1], 0x46);
  EXPECT_EQ(fill[2], 0xe5);
  EXPECT_EQ(fill[3], 0xff);
}

TEST(ContextTest, UpdaterSettingsHoldOneHttpsEndpointAndAKeyOfTheStoredForm) {
  const std::string json(plugin_settings_json());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      json, m,
      std::regex(
          R"re(^\{"updater":\{"endpoints":\["(https://[^"]+)"\],"pubkey":"([A-Za-z0-9+/=]+)","windows":\{"installMode":"passive"\}\}\}$)re")))
      << json;
  EXPECT_TRUE(m[1].str().ends_with("/vantrel/desktop/latest.json"));
  const std::string key = m[2].str();
  // 152 base64 characters decode to 152/4*3 = 114 bytes, so the buffer of 152 always has room.
  ASSERT_EQ(key.size(), 152u);
  unsigned char decoded[152];
  const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  ASSERT_EQ(n, 114) << "two lines of 56 characters, each with its line feed";
  const std::string text(reinterpret_cast<char*>(decoded), n);
  // 114 bytes are two lines of 57 (56 characters and a line feed), so the first line feed is at
  // index 56 and the second line starts at 57.
  EXPECT_EQ(text.find('\n'), 56u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  EXPECT_TRUE(text.substr(57).starts_with("RW")) << "base64 of the \"Ed\" tag";
}

TEST(ContextTest, ServedAssetsAreTheSourcesAndThePolicyGainsTheNonceAndTheScriptHash) {
  const std::string page_source = read_file(std::string(VANTREL_UI_DIR) + "/index.html");
  const std::string script_source = read_file(std::string(VANTREL_UI_DIR) + "/main.js");

  // The script is served first, so the global hash list is checked against the script's own
  // source.
  const ServeResult script = serve("/main.js", fixed_nonce);
  ASSERT_TRUE(script.asset);
  EXPECT_EQ(script.asset->body, script_source);
  EXPECT_EQ(script.asset->mime, "text/javascript");
  EXPECT_EQ(global_script_hashes(), std::vector<std::string>{sha256_source(script_source)});

  const ServeResult page = serve("/index.html", fixed_nonce);
  ASSERT_TRUE(page.asset);
  std::string expected_page = page_source;
  // Only the first placeholder is replaced, which matches a page holding one style nonce.
  const size_t at = expected_page.find(kStyleNoncePlaceholder);
  ASSERT_NE(at, std::string::npos);
  expected_page.replace(at, kStyleNoncePlaceholder.size(), "12345678901234567890");
  EXPECT_EQ(page.asset->body, expected_page);
  EXPECT_EQ(page.asset->mime, "text/html");
  EXPECT_EQ(page.asset->cache_control, "no-store");
  EXPECT_EQ(page.asset->content_security_policy,
            "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: data:; "
            "style-src 'self' 'unsafe-inline' 'nonce-12345678901234567890'; object-src 'none'; "
            "frame-src 'none'; base-uri 'none'; script-src 'self' " +
                sha256_source(script_source));
  // The root path serves the same page as /index.html.
  EXPECT_EQ(serve("/", fixed_nonce).asset->body, expected_page);
}

// Eight distinct policies show that each serve drew a new nonce, and each body's nonce must appear
// in its own policy.
TEST(ContextTest, EveryServeOfThePageDrawsAFreshNonce) {
  std::set<std::string> policies;
  std::regex nonce_attr(R"re(<style nonce="([0-9]+)">)re");
  for (int i = 0; i < 8; ++i) {
    const ServeResult page = serve("/index.html");
    ASSERT_TRUE(page.asset);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.asset->body, m, nonce_attr));
    EXPECT_NE(page.asset->content_security_policy.find("'nonce-" + m[1].str() + "'"), std::string::npos);
    policies.insert(page.asset->content_security_policy);
  }
  EXPECT_EQ(policies.size(), 8u);
}

TEST(ContextTest, ServeFailures) {
  EXPECT_EQ(serve("/missing.js").error, ServeError::kNotFound);
  // A path without a leading slash is not found.
  EXPECT_EQ(serve("index.html").error, ServeError::kNotFound);
  EXPECT_EQ(serve("/index.html", no_nonce).error, ServeError::kNoEntropy);
  // A script carries no placeholder, so it needs no random number.
  EXPECT_TRUE(serve("/main.js", no_nonce).asset);
}

TEST(ContextTest, PolicyExtensionRule) {
  struct Case {
    std::string policy;
    std::vector<std::uint64_t> script_nonces;
    std::vector<std::string> script_hashes;
    std::vector<std::uint64_t> style_nonces;
    std::string expected;
  };
  // A directive that is already present gets the new sources appended, nonces before hashes, with
  // 'self' added only when it is missing. A directive that is absent is appended after the policy,
  // starting with 'self'. When nothing is added, the policy is returned unchanged.
  const Case cases[] = {
      {"default-src 'self'", {}, {}, {}, "default-src 'self'"},
      {"default-src 'self'; style-src 'unsafe-inline'",
       {},
       {},
       {7},
       "default-src 'self'; style-src 'unsafe-inline' 'self' 'nonce-7'"},
      {"script-src 'self' blob:",
       {1, 2},
       {"'sha256-x'"},
       {},
       "script-src 'self' blob: 'nonce-1' 'nonce-2' 'sha256-x'"},
      {"img-src data:",
       {},
       {"'sha256-x'"},
       {3},
       "img-src data:; script-src 'self' 'sha256-x'; style-src 'self' 'nonce-3'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extend_policy(c.policy, c.script_nonces, c.script_hashes, c.style_nonces, {}), c.expected)
        << c.policy;
  }
}

TEST(ContextTest, VersionParsing) {
  EXPECT_EQ(parse_version("1.2.3-rc.1+build.5"), (PackageVersion{1, 2, 3, "rc.1", "build.5"}));
  EXPECT_EQ(parse_version("0.0.0"), (PackageVersion{0, 0, 0, "", ""}));
  // The rejected inputs cover missing or extra parts, a prefix, leading zeros, empty or zero-led
  // identifiers, a non-numeric part, trailing space and a number too large to hold.
  for (const std::string_view bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01",
                                     "1.2.3+", "1.2.3-a..b", "1.2.x", "1.2.3 ", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel_desktop::context
