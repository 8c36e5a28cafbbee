// Whole sign-ins into the session's Secret Service (gnome-keyring) and a state directory:
// libcurl as the browser, and once the real xdg-open with a browser script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "collector_embedder/connection.hpp"
#include "collector_embedder/keychain.hpp"
#include "collector_embedder/login.hpp"
#include "login_browser.hpp"
#include "vantrel_test/deadline.hpp"

namespace collector_embedder::login {
namespace {

namespace fs = std::filesystem;
using testing::Authorize;
using testing::Browser;
using testing::fetch;
using testing::kConnectedPage;
using testing::kSite;

// Adds a unique organisation to the fresh state directory. TearDown removes its keychain item
// before the base teardown runs.
class LoginKeyring : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    org_ = "login-org-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  }
  void TearDown() override {
    EXPECT_TRUE(keychain::remove(org_).ok());
    StateDirTest::TearDown();
  }

  // Reads the backend directly, so the result is never the environment override; a failed read
  // flags the test and yields nullopt.
  [[nodiscard]] std::optional<std::string> stored_secret() const {
    auto found = keychain::system_backend().find(keychain::kService, org_);
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : std::nullopt;
  }
  // The connection record as the state directory holds it, read independently of run's return
  // value.
  [[nodiscard]] std::optional<connection::Connection> saved_record() const {
    auto loaded = connection::Paths{dir_}.load_connection();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : std::nullopt;
  }

  std::string org_;
};

TEST_F(LoginKeyring, CallbackAfterStrayRequestsStoresCredentialAndRecord) {
  std::vector<long> before;
  testing::Page page;
  Browser browser([&](const Authorize& a) {
    // The connection is opened and never written to, then closed only after the callback; the
    // sign-in must still answer the other requests meanwhile.
    const int idle = testing::connect_loopback(a.port);  // a speculative connection, silent
    // Both strays get 404: the favicon request, and a callback whose state (32 'f's) differs from
    // the sign-in's.
    before.push_back(fetch(a.base() + "/favicon.ico").status);
    before.push_back(
        fetch(a.base() + "/callback?state=" + std::string(32, 'f') + "&secret=x&org_id=x").status);
    // Per the expectations: "%2B" decodes to '+' and '+' to a space, and the last org_id wins over
    // the decoy. The signed expiry "+1700000000000" parses to 1700000000000. convex_url is taken
    // from the callback, but ingest_url is not.
    page = fetch(
        a.callback("secret=a%2Bb&org_id=decoy&org_id=" + org_ +
                   "&collector_id=col+1&expires_at=%2B1700000000000"
                   "&convex_url=https%3A%2F%2Fother.convex.site&ingest_url=https%3A%2F%2Fignored.test"));
    ::close(idle);
  });
  // The trailing slash on the site is dropped, since parse_authorize accepts only the URL without
  // it.
  const auto result = run(kSite + "/", "https://ingest.given.test", browser.options());
  browser.join();

  ASSERT_TRUE(result.ok()) << result.error().chain_text();
  const connection::Connection expected{org_, "col 1", "https://other.convex.site",
                                        "https://ingest.given.test", 1700000000000};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(before, (std::vector<long>{404, 404}));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kConnectedPage);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  EXPECT_EQ(stored_secret(), std::optional<std::string>("a+b"));
  EXPECT_EQ(saved_record(), std::optional(expected));
  // A successful sign-in also creates a scratch directory in the state directory.
  EXPECT_TRUE(fs::is_directory(dir_ / "scratch"));
}

// A sign-in into the same organisation replaces the secret; the signed expiry is kept.
TEST_F(LoginKeyring, SecondSignInReplacesTheSecret) {
  // Round one sends "%2B5", which decodes to +5; round two sends -5. Both signs must come back
  // unchanged, and the second secret must overwrite the first.
  for (const auto& [secret, expires] : {std::pair<std::string, std::int64_t>{"first", 5}, {"second", -5}}) {
    Browser browser([&](const Authorize& a) {
      fetch(a.callback("secret=" + secret + "&org_id=" + org_ +
                       "&collector_id=c&convex_url=u&expires_at=" + (expires < 0 ? "-5" : "%2B5")));
    });
    const auto result = run(kSite, "i", browser.options());
    browser.join();
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(result->expires_at, expires);
    EXPECT_EQ(stored_secret(), std::optional<std::string>(secret));
  }
}

// The spawn path as users run it: xdg-open (no desktop session) hands the URL to $BROWSER.
TEST_F(LoginKeyring, RealXdgOpenHandsTheUrlToTheBrowser) {
  // With no desktop session variables left, xdg-open hands the URL to $BROWSER.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                           "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"}) {
    env_.unset(name);
  }
  // The script records this variable, or "unset", to prove it is not in the browser's environment.
  env_.set("VANTREL_COLLECTOR_SECRET", "must-not-reach-the-browser");
  const fs::path script = dir_ / "browser.sh";
  const std::string out = dir_.string();
  // The script saves the URL, pulls the port and state out of it with sed, then calls back with
  // curl and saves the returned page.
  std::ofstream(script)
      << "#!/bin/sh\n"
      << "printf '%s' \"${VANTREL_COLLECTOR_SECRET-unset}\" > '" << out << "/secret-seen'\n"
      << "printf '%s' \"$1\" > '" << out << "/url-seen'\n"
      << "port=$(printf '%s' \"$1\" | sed -n 's/.*127\\.0\\.0\\.1%3A\\([0-9]*\\)%2F.*/\\1/p')\n"
      << "state=$(printf '%s' \"$1\" | sed -n 's/.*&state=\\([0-9a-f]*\\)$/\\1/p')\n"
      << "exec curl -s --noproxy '*' -o '" << out << "/page' "
      << "\"http://127.0.0.1:$port/callback?state=$state&secret=s3&org_id=" << org_
      << "&collector_id=c&expires_at=7&convex_url=u\"\n";
  // The script needs execute permission for xdg-open to run it.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  env_.set("BROWSER", script.string());

  std::ostringstream printed;
  Options options;
  options.out = &printed;
  options.timeout = std::chrono::seconds(60);
  const auto result = run(kSite, "i", options);
  ASSERT_TRUE(result.ok()) << result.error().chain_text();
  EXPECT_EQ(result->org_id, org_);

  const auto read = [](const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  const Authorize authorize = testing::parse_authorize(read(dir_ / "url-seen"));
  // The authorize URL is also printed on its own indented line, followed by a blank line.
  EXPECT_THAT(printed.str(), ::testing::HasSubstr("\n  " + authorize.url + "\n\n"));
  EXPECT_EQ(read(dir_ / "secret-seen"), "unset");
  // curl may still be writing the page when the sign-in has already returned.
  vantrel_test::eventually([&] { return read(dir_ / "page") == kConnectedPage; },
                           2 * vantrel_test::kPatience);
  EXPECT_EQ(read(dir_ / "page"), kConnectedPage);
  env_.unset("VANTREL_COLLECTOR_SECRET");
  EXPECT_EQ(stored_secret(), std::optional<std::string>("s3"));
}

}  // namespace
}  // namespace collector_embedder::login
