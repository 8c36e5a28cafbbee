/*
 * Checks the built tables, the command gate and the open_url scope against fixed expectations. The
 * first test pins the shape of every grant, the second runs command keys through check with
 * different labels and origins, and the last two run URLs through scope_admits_url and parse_url.
 * Each URL case is built around dashboard_domain(), so the expectations hold for any configured
 * domain.
 */
#include "vantrel_desktop/context/capability.hpp"

#include <gtest/gtest.h>

namespace vantrel_desktop::context::capability {
namespace {

TEST(CapabilityTest, TablesHoldOnlyLocalGrantsForMain) {
  // The module lists in capability.cpp hold 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 32 + 16 + 1 = 113
  // commands, each a distinct key.
  const Tables& gate = tables();
  // 117 grants less the opener's open_path and the three autostart commands.
  EXPECT_EQ(gate.allowed.size(), 113u);
  EXPECT_TRUE(gate.denied.empty());
  EXPECT_FALSE(gate.app_declares_permissions);
  for (const auto& [key, grants] : gate.allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    // ASSERT stops this iteration before grants[0] is read when a key holds no grant or several.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_EQ(grants[0].context, Origin::kLocal) << key;
    // Exactly one key carries a scope.
    EXPECT_EQ(grants[0].scope_id.has_value(), key == "plugin:opener|open_url") << key;
  }
  ASSERT_EQ(gate.scopes.size(), 1u);
  const std::string domain(dashboard_domain());
  EXPECT_EQ(gate.scopes.at(1).allow_urls,
            (std::vector<std::string>{"https://" + domain + "/*", "https://*." + domain + "/*",
                                      "http://localhost:*/*", "http://127.0.0.1:*/*"}));
}

TEST(CapabilityTest, Gate) {
  struct Case {
    std::string key;
    std::string label;
    Origin origin;
    bool allowed;
  };
  // Keys without "plugin:" are served; plugin keys need an exact, case-sensitive match on key and
  // label plus the local origin, so the last five cases each change one of these and are refused.
  const Case cases[] = {
      {"plugin:event|listen", "main", Origin::kLocal, true},
      {"plugin:event|unlisten", "main", Origin::kLocal, true},
      {"plugin:notification|is_permission_granted", "main", Origin::kLocal, true},
      {"connection_status", "main", Origin::kLocal, true},
      {"update_to_latest", "main", Origin::kLocal, true},
      {"plugin:window|show", "main", Origin::kLocal, true},
      {"plugin:window|hide", "main", Origin::kLocal, true},
      {"plugin:window|set_focus", "main", Origin::kLocal, true},
      {"plugin:window|close", "main", Origin::kLocal, true},
      {"plugin:window|set_title", "main", Origin::kLocal, false},
      {"plugin:window|start_dragging", "main", Origin::kLocal, false},
      {"plugin:updater|check", "main", Origin::kLocal, false},
      {"plugin:updater|download_and_install", "main", Origin::kLocal, false},
      {"plugin:opener|reveal_item_in_dir", "main", Origin::kLocal, false},
      {"plugin:opener|open_path", "main", Origin::kLocal, false},
      {"plugin:autostart|enable", "main", Origin::kLocal, false},
      {"plugin:autostart|is_enabled", "main", Origin::kLocal, false},
      {"plugin:event|listen", "other", Origin::kLocal, false},
      {"plugin:event|listen", "main", Origin::kRemote, false},
      {"plugin:event|listen", "Main", Origin::kLocal, false},
      {"plugin:Event|listen", "main", Origin::kLocal, false},
      {"plugin:event|listen ", "main", Origin::kLocal, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.key, c.label, c.origin).allowed, c.allowed) << c.key << " from " << c.label;
  }
  // Only open_url carries a scope in its decision.
  EXPECT_EQ(check("plugin:opener|open_url", "main", Origin::kLocal).scope_id, 1u);
  EXPECT_FALSE(check("plugin:event|listen", "main", Origin::kLocal).scope_id);
}

TEST(CapabilityTest, OpenUrlScopeMatchesParsedUrls) {
  const std::string d(dashboard_domain());
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://" + d + "/", true},
      {"https://" + d, true},
      {"https://" + d + "/app/agents?x=1#y", true},
      {"https://app." + d + "/x", true},
      {"https://a.b." + d + "/x", true},
      {"HTTPS://APP." + d + "/x", true},
      {"https://" + d + ":443/x", true},
      {"http://localhost:1420/", true},
      {"http://localhost/", true},
      {"http://127.0.0.1:9/x", true},
      {"http://" + d + "/", false},
      {"https://" + d + ":8443/", false},
      {"https://evil" + d + "/", false},
      {"https://" + d + ".evil.com/", false},
      {"https://" + d + "@evil.com/", false},
      {"https://user@" + d + "/", false},
      {"https://evil.com/" + d + "/", false},
      {"https://localhost/", false},
      {"http://127.0.0.2/", false},
      {"http://[::1]:80/", false},
      {"mailto:someone@" + d, false},
      {"tel:+100", false},
      {"file:///etc/passwd", false},
      {"https:// " + d + "/", false},
      {"https://" + d + "\\@evil.com/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope_admits_url(1, c.url), c.admitted) << c.url;
  }
  // Scope 2 does not exist, so even a URL scope 1 admits is refused.
  EXPECT_FALSE(scope_admits_url(2, "https://" + d + "/"));
}

TEST(CapabilityTest, HostsThatAreNotHostNamesAreRefusedBeforeAnyMatch) {
  const std::string d(dashboard_domain());
  // Each ends in the dashboard's domain, so a suffix match alone would admit it.
  const std::string hosts[] = {
      "evil.example%2F." + d,           // an escaped solidus
      "evil.example%2f." + d,           // the same in lower case
      "evil.example\xEF\xBC\x8F." + d,  // a fullwidth solidus (U+FF0F)
      "%61pp." + d,                     // an escaped letter
      "app%2E" + d,                     // an escaped dot
      "\xC3\xA4pp." + d,                // a non-ASCII letter
      "app_x." + d,                     // an underscore
      "app!." + d,
  };
  for (const std::string& host : hosts) {
    // Refused by parse_url itself, before any pattern is compared.
    EXPECT_FALSE(parse_url("https://" + host + "/")) << host;
    EXPECT_FALSE(scope_admits_url(1, "https://" + host + "/")) << host;
  }
  // What stays: letters in any case, digits, hyphens and dots.
  EXPECT_TRUE(scope_admits_url(1, "https://Dash-2.eu." + d + "/x"));
  // An ASCII-compatible encoded label passes because it holds only letters, digits and hyphens.
  EXPECT_TRUE(scope_admits_url(1, "https://xn--bcher-kva." + d + "/"));
}

}  // namespace
}  // namespace vantrel_desktop::context::capability
