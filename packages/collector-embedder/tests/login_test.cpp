// The sign-in's protocol pieces, and the listener driven by libcurl up to every end that
// stores nothing (the keychain is not needed here).
#include "collector_embedder/login.hpp"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include "login_browser.hpp"

namespace collector_embedder::login {
namespace {

namespace fs = std::filesystem;
using testing::Authorize;
using testing::Browser;
using testing::fetch;
using testing::kFailedPage;
using testing::kSite;
using testing::send_raw;

TEST(LoginProtocol, AuthorizeUrlEncodesBothValues) {
  EXPECT_EQ(authorize_url("https://site.test///", 54321, "0af"),
            "https://site.test/collector/"
            "authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A54321%2Fcallback&state=0af");
  EXPECT_EQ(authorize_url("", 1, "s t"),
            "/collector/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&state=s%20t");
  EXPECT_EQ(percent_encode("aZ09-._~ +&=/%\xC3\xA9\x01"), "aZ09-._~%20%2B%26%3D%2F%25%C3%A9%01");
}

TEST(LoginProtocol, QueryIsDecodedAsAForm) {
  using Map = std::map<std::string, std::string>;
  const std::pair<std::string, Map> cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},                  // the last duplicate wins
      {"k=a+b%2Bc%20d", {{"k", "a b+c d"}}},                      // '+' is a blank, %2B a plus
      {"k=%FF%c3%a9", {{"k", "\xEF\xBF\xBD\xC3\xA9"}}},           // lossy UTF-8, lower-case hex
      {"k=%G1%4&j=%", {{"k", "%G1%4"}, {"j", "%"}}},              // broken escapes stay
      {"flag&&=v&k==v", {{"flag", ""}, {"", "v"}, {"k", "=v"}}},  // split at the first '='
      {"%73tate=x", {{"state", "x"}}},                            // keys are decoded too
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(decode_query(query), expected) << query;
}

TEST(LoginProtocol, ExpiresAtIsAStrictSignedDecimal) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1700000000000", 1700000000000},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"5.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_expires_at(text), expected) << text;
}

TEST(LoginProtocol, StateIsFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto state = new_state();
    ASSERT_TRUE(state.ok());
    EXPECT_THAT(*state, ::testing::MatchesRegex("[0-9a-f]{32}"));
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 8U);
}

class LoginFlow : public testing::StateDirTest {};

// Everything a stray process or a confused browser can send is answered, and the sign-in
// goes on to the real callback.
TEST_F(LoginFlow, StrayRequestsAreAnsweredAndTheSignInKeepsWaiting) {
  std::vector<std::pair<std::string, long>> answers;
  std::vector<std::string> raw;
  testing::Page favicon;
  testing::Page final_page;
  Browser browser([&](const Authorize& a) {
    // An idle speculative connection that never sends a byte, and one that stops half way.
    const int idle = testing::connect_loopback(a.port);
    const int partial = testing::connect_loopback(a.port);
    ::send(partial, "GET /callback?state=", 20, MSG_NOSIGNAL);

    favicon = fetch(a.base() + "/favicon.ico");
    const auto status = [&](const std::string& what, const testing::Page& page) {
      answers.emplace_back(what, page.status);
    };
    status("no state", fetch(a.base() + "/callback?error=x"));
    status("wrong state", fetch(a.base() + "/callback?state=" + std::string(32, '0') + "&error=x"));
    status("state differs in length", fetch(a.base() + "/callback?state=" + a.state + "0&error=x"));
    status("state only in the path", fetch(a.base() + "/callback/?state=" + a.state + "&error=x"));
    status("other host", fetch(a.callback("error=x"), {"Host: rebound.example:" + std::to_string(a.port)}));
    status("other port", fetch(a.callback("error=x"), {"Host: 127.0.0.1:1"}));
    status("post", fetch(a.callback("error=x"), {}, "POST"));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(a.port) + "\r\n";
    const std::string query = "/callback?state=" + a.state + "&error=x";
    raw.push_back(send_raw(a.port, "GET " + a.base() + query + " HTTP/1.1\r\n" + host + "\r\n"));
    raw.push_back(send_raw(a.port, "GET " + query + " HTTP/1.1\r\n\r\n"));  // no Host
    raw.push_back(send_raw(a.port, "GET " + query + " HTTP/1.1\r\n" + host + host + "\r\n"));
    raw.push_back(send_raw(a.port, "GET " + query + " HTTP/2.0\r\n" + host + "\r\n"));
    raw.push_back(send_raw(a.port, "GET " + query + " HTTP/1.1\r\n" + host + " folded: x\r\n\r\n"));
    raw.push_back(send_raw(a.port, "HELLO\r\n\r\n"));
    raw.push_back(send_raw(a.port, "GET /" + std::string(17 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n"));

    final_page =
        fetch(a.callback("error=denied+now&secret=s&org_id=o&collector_id=c&expires_at=1&convex_url=u"));
    ::close(idle);
    ::close(partial);
  });
  const auto result = run(kSite, "https://ingest.test", browser.options());
  browser.join();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain_text(), "login rejected: denied now");
  EXPECT_EQ(browser.printed(), "Opening your browser to sign in...\nIf it doesn't open, visit:\n  " +
                                   browser.authorize().url + "\n\n");

  EXPECT_EQ(favicon.status, 404);
  EXPECT_EQ(favicon.body, "");
  EXPECT_EQ(favicon.headers["content-type"], "text/plain; charset=UTF-8");
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"cache-control", "no-store"},
                                    {"referrer-policy", "no-referrer"},
                                    {"connection", "close"}}) {
    EXPECT_EQ(favicon.headers[name], value) << name;
    EXPECT_EQ(final_page.headers[name], value) << name;
  }
  const std::vector<std::pair<std::string, long>> expected = {
      {"no state", 404},
      {"wrong state", 404},
      {"state differs in length", 404},
      {"state only in the path", 404},
      {"other host", 400},
      {"other port", 400},
      {"post", 404},
  };
  EXPECT_EQ(answers, expected);
  for (const auto& reply : raw) EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));

  EXPECT_EQ(final_page.status, 400);
  EXPECT_EQ(final_page.body, kFailedPage);
  EXPECT_EQ(final_page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_FALSE(fs::exists(dir_ / "connection.json"));
}

// Sends `request` to the listener from a child running as `uid` and reads until the
// listener closes. The child's exit status: 0 closed with no answer, 1 answered, 2 still
// open after 20 s, 3 could not become `uid` or connect.
int request_as_user(uid_t uid, std::uint16_t port, const std::string& request) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = testing::connect_loopback(port);
    if (fd < 0) ::_exit(3);
    // Closed before all of it went out is no answer either.
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte = 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) ::_exit(2);
    ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every local user can read the authorize URL, state and all, on the browser's command
// line. Another user's callback gets no answer and does not count; the user's own still
// ends the sign-in.
TEST_F(LoginFlow, AnotherUsersCallbackIsClosedUnansweredAndTheSignInKeepsWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kNobody = 65534;
  int stranger = -1;
  testing::Page page;
  std::vector<std::string> warnings;
  Browser browser([&](const Authorize& a) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(a.port) + "\r\n";
    stranger = request_as_user(
        kNobody, a.port, "GET /callback?state=" + a.state + "&error=stolen HTTP/1.1\r\n" + host + "\r\n");
    page = fetch(a.callback("error=ours"));
  });
  auto options = browser.options();
  options.warn = [&](std::string_view message) { warnings.emplace_back(message); };
  const auto result = run(kSite, "https://ingest.test", options);
  browser.join();

  EXPECT_EQ(stranger, 0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain_text(), "login rejected: ours");
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.body, kFailedPage);
  // Its owner was found; the refusal is no trouble to warn of.
  EXPECT_EQ(warnings, std::vector<std::string>());
}

TEST_F(LoginFlow, BadCallbacksShowTheFailurePageAndStoreNothing) {
  const std::string good_rest = "org_id=o&collector_id=c&convex_url=u";
  const std::pair<std::string, std::string> cases[] = {
      {"error=&secret=s&expires_at=1&" + good_rest, "login rejected: "},
      {"expires_at=1&" + good_rest, "callback missing required fields"},
      {"secret=&expires_at=1&" + good_rest, "callback missing required fields"},
      {"secret=s&expires_at=1&org_id=&collector_id=c&convex_url=u", "callback missing required fields"},
      {"secret=s&expires_at=1&org_id=o&collector_id=&convex_url=u", "callback missing required fields"},
      {"secret=s&expires_at=1&org_id=o&collector_id=c&convex_url=", "callback missing required fields"},
      {"secret=s&" + good_rest, "callback missing required fields"},
      {"secret=a%0D%0AX-Injected%3A+1&expires_at=1&" + good_rest, "callback missing required fields"},
      {"secret=a%7F&expires_at=1&" + good_rest, "callback missing required fields"},
      {"secret=a%C2%85&expires_at=1&" + good_rest, "callback missing required fields"},
      // A control character in the other stored fields makes that field missing as well.
      {"secret=s&expires_at=1&org_id=o%0A%1B%5B31m&collector_id=c&convex_url=u",
       "callback missing required fields"},
      {"secret=s&expires_at=1&org_id=o%7F&collector_id=c&convex_url=u", "callback missing required fields"},
      {"secret=s&expires_at=1&org_id=o&collector_id=c%09d&convex_url=u", "callback missing required fields"},
      {"secret=s&expires_at=1&org_id=o&collector_id=%00&convex_url=u", "callback missing required fields"},
      {"secret=s&expires_at=1&org_id=o&collector_id=c&convex_url=https%3A%2F%2Fx%0D%0A",
       "callback missing required fields"},
      {"secret=s&expires_at=1&org_id=o&collector_id=c&convex_url=https%3A%2F%2Fx%C2%9B",
       "callback missing required fields"},
      {"secret=s&expires_at=5.0&" + good_rest, "callback expires_at not an integer"},
      {"secret=s&expires_at=&" + good_rest, "callback expires_at not an integer"},
      {"secret=s&expires_at=%2B&" + good_rest, "callback expires_at not an integer"},
      {"secret=s&expires_at=99999999999999999999&" + good_rest, "callback expires_at not an integer"},
  };
  for (const auto& [rest, error] : cases) {
    testing::Page page;
    Browser browser([&](const Authorize& a) { page = fetch(a.callback(rest)); });
    const auto result = run(kSite, "https://ingest.test", browser.options());
    browser.join();
    ASSERT_FALSE(result.ok()) << rest;
    EXPECT_EQ(result.error().chain_text(), error) << rest;
    EXPECT_EQ(page.status, 400) << rest;
    EXPECT_EQ(page.body, kFailedPage) << rest;
    EXPECT_FALSE(fs::exists(dir_ / "connection.json")) << rest;
  }
}

// The browser must never say "connected" when nothing could be stored.
TEST_F(LoginFlow, StoringFailureShowsTheFailurePage) {
  std::ofstream(dir_ / "plain-file") << "x";
  env_.set("VANTREL_STATE_DIR", (dir_ / "plain-file" / "state").string());
  testing::Page page;
  Browser browser([&](const Authorize& a) {
    page = fetch(a.callback("secret=s&org_id=o&collector_id=c&expires_at=1&convex_url=u"));
  });
  const auto result = run(kSite, "https://ingest.test", browser.options());
  browser.join();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("create state dir "));
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.body, kFailedPage);
}

TEST_F(LoginFlow, TimesOutAndTheNextSignInListensAfresh) {
  Browser first([](const Authorize& a) { fetch(a.callback("error=x")); });
  ASSERT_FALSE(run(kSite, "i", first.options()).ok());
  first.join();
  // The first listener is gone with its sign-in.
  EXPECT_EQ(testing::connect_loopback(first.authorize().port), -1);

  Browser second([](const Authorize&) {});
  const auto started = std::chrono::steady_clock::now();
  const auto result = run(kSite, "i", second.options(std::chrono::seconds(1)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain_text(), "login timed out after 1s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_NE(second.authorize().state, first.authorize().state);
}

}  // namespace
}  // namespace collector_embedder::login
