// The sign-in's protocol pieces, and the listener driven by libcurl up to every end that
// stores nothing (the keychain is not needed here).
#include "collector_embedder/login.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "collector_api_client/error.hpp"
#include "login_browser.hpp"
#include "login_listener.hpp"
#include "vantrel_platform/fd.hpp"
#include "vantrel_platform/net.hpp"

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

// Another user proper: neither this process's uid nor the overflow uid (65534 on this
// system), which stands for an owner the kernel cannot name.
constexpr uid_t kStranger = 65533;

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

// Sends `request` to the listener from a child running as `uid`, over a socket of
// `family`, and reads until the listener closes. The child's exit status: 0 closed with
// no answer, 1 answered, 2 still open after 20 s, 3 could not become `uid` or connect.
int request_as_user(uid_t uid, std::uint16_t port, const std::string& request, int family = AF_INET) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = testing::connect_loopback(port, family);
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
// ends the sign-in, over an IPv4 socket or an IPv6 one (which the kernel lists with
// ::ffff:127.0.0.1, its mapped form of the address).
TEST_F(LoginFlow, AnotherUsersCallbackIsClosedUnansweredAndTheSignInKeepsWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (const int family : {AF_INET, AF_INET6}) {
    const std::string socket_kind = family == AF_INET ? "IPv4 socket" : "IPv6 socket";
    int stranger = -1;
    std::string own;
    std::vector<std::string> warnings;
    Browser browser([&](const Authorize& a) {
      const std::string host = "Host: 127.0.0.1:" + std::to_string(a.port) + "\r\n";
      stranger = request_as_user(
          kStranger, a.port, "GET /callback?state=" + a.state + "&error=stolen HTTP/1.1\r\n" + host + "\r\n",
          family);
      own = send_raw(a.port, "GET /callback?state=" + a.state + "&error=ours HTTP/1.1\r\n" + host + "\r\n",
                     family);
    });
    auto options = browser.options();
    options.warn = [&](std::string_view message) { warnings.emplace_back(message); };
    const auto result = run(kSite, "https://ingest.test", options);
    browser.join();

    EXPECT_EQ(stranger, 0) << socket_kind;
    ASSERT_FALSE(result.ok()) << socket_kind;
    EXPECT_EQ(result.error().chain_text(), "login rejected: ours") << socket_kind;
    EXPECT_THAT(own, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n")) << socket_kind;
    EXPECT_THAT(own, ::testing::EndsWith(kFailedPage)) << socket_kind;
    // Its owner was found; the refusal is no trouble to warn of.
    EXPECT_EQ(warnings, std::vector<std::string>()) << socket_kind;
  }
}

TEST_F(LoginFlow, BadCallbacksShowTheFailurePageAndStoreNothing) {
  const std::string good_rest = "org_id=o&collector_id=c&convex_url=u";
  // A reason near the request's size cap (2,000 characters of two bytes, percent-encoded)
  // is quoted to its first characters, as many as the service's texts are.
  std::string long_reason;
  for (int i = 0; i < 2000; ++i) long_reason += "%C3%A9";
  std::string quoted_reason;
  for (std::size_t i = 0; i < collector_api_client::error::kQuotedReplyChars; ++i) quoted_reason += "\u00e9";
  const std::pair<std::string, std::string> cases[] = {
      {"error=&secret=s&expires_at=1&" + good_rest, "login rejected: "},
      {"error=" + long_reason + "&secret=s&expires_at=1&" + good_rest,
       "login rejected: " + quoted_reason + "\u2026"},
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

namespace listener_tests {

using listener::Answer;
using listener::Listener;
using listener::Served;
namespace net = vantrel_platform::net;

constexpr uid_t kOverflow = 65534;

TEST(LoginListener, OnlyThisUsersKnownUidIsOwnAndTheOverflowUidIsUnknownOnEitherSide) {
  constexpr std::string_view kOwn = "own";
  constexpr std::string_view kOther = "another user's";
  constexpr std::string_view kUnknown = "owner unknown";
  struct Case {
    const char* name;
    collector_contracts::error::Result<uid_t> peer;
    uid_t self;
    uid_t overflow;
    std::string_view want;
  };
  const Case cases[] = {
      {"this user", uid_t{1000}, 1000, kOverflow, kOwn},
      {"root as root", uid_t{0}, 0, kOverflow, kOwn},
      {"another user", uid_t{1001}, 1000, kOverflow, kOther},
      {"root's socket, a user listening", uid_t{0}, 1000, kOverflow, kOther},
      {"a user's socket, root listening", uid_t{1000}, 0, kOverflow, kOther},
      {"the lookup failed", collector_contracts::error::Error("peer socket not found"), 1000, kOverflow,
       kUnknown},
      {"a peer the namespace cannot name", uid_t{kOverflow}, 1000, kOverflow, kUnknown},
      {"a namespace without a uid map", uid_t{kOverflow}, kOverflow, kOverflow, kUnknown},
      {"we are unnamed, the peer is named", uid_t{1000}, kOverflow, kOverflow, kUnknown},
      // 65534 is only the usual overflow uid; where it is another, 65534 is a user like any.
      {"nobody where the overflow uid differs", uid_t{65534}, 65534, 4242, kOwn},
      {"the other overflow uid", uid_t{4242}, 1000, 4242, kUnknown},
  };
  for (const auto& c : cases) {
    const auto own = listener::is_own_connection(c.peer, c.self, c.overflow);
    const std::string_view got = !own ? kUnknown : (*own ? kOwn : kOther);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The /proc fallback reads a whole socket table per lookup: a listener that looked up
// each accepted connection alone, or accepted until the queue ran dry, would read it once
// per connection and stay in accept() as long as connections keep coming.
TEST(LoginListener, AcceptsInBoundedBurstsAndLooksUpEachBurstWithOneTableRead) {
  std::vector<std::size_t> lookups;  // connections per lookup
  auto bound = Listener::bind_loopback([&](std::span<const int> fds) {
    lookups.push_back(fds.size());
    return net::peer_uids_from_proc_net(fds);
  });
  ASSERT_TRUE(bound.ok()) << bound.error().chain_text();
  // Queued before the serving starts: more idle connections than a burst takes, then
  // the callback.
  constexpr std::size_t kIdle = 2 * listener::kAcceptBurst + 8;
  std::vector<vantrel_platform::fd::UniqueFd> clients;
  for (std::size_t i = 0; i < kIdle; ++i) {
    clients.emplace_back(testing::connect_loopback(bound->port()));
    ASSERT_TRUE(clients.back()) << i;
  }
  clients.emplace_back(testing::connect_loopback(bound->port()));
  ASSERT_TRUE(clients.back());
  const std::string request =
      "GET /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bound->port()) + "\r\n\r\n";
  ASSERT_EQ(::send(clients.back().get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  std::vector<std::string> warnings;
  const auto served = bound->serve(
      listener::Clock::now() + std::chrono::seconds(30),
      [](std::string_view) {
        return Answer{200, listener::kPlain, "ok", true};
      },
      [&](std::string_view message) { warnings.emplace_back(message); });
  ASSERT_TRUE(served.ok()) << served.error().chain_text();
  EXPECT_EQ(*served, Served::kFinal);
  EXPECT_EQ(warnings, std::vector<std::string>());

  std::size_t looked_up = 0;
  for (const auto count : lookups) looked_up += count;
  EXPECT_EQ(looked_up, kIdle + 1);
  EXPECT_LE(*std::max_element(lookups.begin(), lookups.end()), listener::kAcceptBurst);
  EXPECT_LE(lookups.size(), (kIdle + 1 + listener::kAcceptBurst - 1) / listener::kAcceptBurst);
}

// Waits up to `limit` for `fd` to become readable.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Processes of another user that connect to a port and close again, as fast as they can,
// from when they are started until they are destroyed (a minute at most).
class Flood {
 public:
  Flood(uid_t uid, std::uint16_t port, int processes) {
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return;
    for (int i = 0; i < processes; ++i) {
      const pid_t child = ::fork();
      if (child < 0) break;
      if (child == 0) {
        ::close(started[0]);
        ::alarm(60);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        bool told = false;
        for (;;) {
          const int fd = testing::connect_loopback(port);
          if (fd < 0) continue;
          ::close(fd);
          if (!told) {
            told = true;
            const char byte = 'f';
            if (::write(started[1], &byte, 1) != 1) ::_exit(4);
          }
        }
      }
      children_.push_back(child);
    }
    ::close(started[1]);
    // Every process has got through once before the flood counts as started.
    std::size_t heard = 0;
    char byte = 0;
    while (heard < children_.size() && readable_within(started[0], std::chrono::seconds(20)) &&
           ::read(started[0], &byte, 1) == 1) {
      ++heard;
    }
    ::close(started[0]);
    started_ = !children_.empty() && heard == children_.size() && static_cast<int>(heard) == processes;
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() {
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (reaped_.contains(i)) continue;
      ::kill(children_[i], SIGKILL);
      ::waitpid(children_[i], nullptr, 0);
    }
  }

  [[nodiscard]] bool started() const { return started_; }
  // Whether every flooding process is still at it.
  bool running() {
    for (std::size_t i = 0; i < children_.size(); ++i) {
      if (reaped_.contains(i)) return false;
      if (::waitpid(children_[i], nullptr, WNOHANG) == children_[i]) {
        reaped_.insert(i);
        return false;
      }
    }
    return !children_.empty();
  }

 private:
  std::vector<pid_t> children_;
  std::set<std::size_t> reaped_;
  bool started_ = false;
};

// Another user's connect-and-close flood, looked up through /proc (as where socket
// diagnostics are refused), neither keeps the user's callback unanswered nor the serving
// past its deadline.
TEST(LoginListener, AFloodOfAnotherUsersConnectionsKeepsNeitherTheCallbackNorTheDeadlineOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto bound = Listener::bind_loopback(net::peer_uids_from_proc_net);
  ASSERT_TRUE(bound.ok()) << bound.error().chain_text();
  const std::uint16_t port = bound->port();
  const auto final_answer = [](std::string_view) { return Answer{200, listener::kPlain, "ok", true}; };
  const auto ignore = [](std::string_view) {};

  // The user's connection is queued before the serving and the flood begin, and its
  // request comes while the flood runs.
  const vantrel_platform::fd::UniqueFd own(testing::connect_loopback(port));
  ASSERT_TRUE(own);
  collector_contracts::error::Result<Served> answered = collector_contracts::error::Error("not served");
  std::thread serving([&] {
    answered = bound->serve(listener::Clock::now() + std::chrono::seconds(40), final_answer, ignore);
  });
  Flood flood(kStranger, port, 6);
  const bool flood_started = flood.started();
  const std::string request =
      "GET /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const bool sent =
      ::send(own.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string reply;
  std::array<char, 512> buffer{};
  if (sent && readable_within(own.get(), std::chrono::seconds(30))) {
    const ssize_t n = ::recv(own.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) reply.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  const bool flooding_when_answered = flood.running();
  serving.join();
  ASSERT_TRUE(flood_started);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(answered.ok()) << answered.error().chain_text();
  EXPECT_EQ(*answered, Served::kFinal);
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(flooding_when_answered);

  // With no callback at all, the serving ends at its deadline while the flood goes on.
  const auto started = listener::Clock::now();
  const auto timed_out = bound->serve(started + std::chrono::seconds(2), final_answer, ignore);
  const auto took = listener::Clock::now() - started;
  ASSERT_TRUE(timed_out.ok()) << timed_out.error().chain_text();
  EXPECT_EQ(*timed_out, Served::kDeadline);
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(flood.running());
}

// In a user namespace without a uid map this process's euid is the overflow uid, and so
// is every other user's, as the kernel reports owners there: another user's connection
// must not pass for ours.
TEST(LoginListener, InAUserNamespaceWithoutAUidMapAnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  int from_child[2];
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(from_child[0]);
    // One byte of outcome ('u' no namespace, 'b' no listener, 'p' the port follows),
    // then the warnings, each ending in a newline.
    const auto say = [&](std::string_view text) {
      if (!vantrel_platform::fd::write_all(from_child[1], text)) ::_exit(5);
    };
    if (::unshare(CLONE_NEWUSER) != 0) {
      say("u" + std::string(std::strerror(errno)));
      ::_exit(0);
    }
    auto bound = Listener::bind_loopback();
    if (!bound) {
      say("b" + bound.error().chain_text());
      ::_exit(0);
    }
    say("p" + std::to_string(bound->port()) + "\n");
    const auto served = bound->serve(
        listener::Clock::now() + std::chrono::seconds(30),
        [](std::string_view) {
          return Answer{200, listener::kPlain, "ok", true};
        },
        [&](std::string_view message) { say(std::string(message) + "\n"); });
    ::_exit(served.ok() && *served == Served::kFinal ? 1 : 0);
  }
  ::close(from_child[1]);
  const vantrel_platform::fd::UniqueFd reader(from_child[0]);
  // Reads what the child said up to the next newline, or all it said when it ended.
  std::string said;
  const auto read_line = [&] {
    char byte = 0;
    while (said.find('\n') == std::string::npos && readable_within(reader.get(), std::chrono::seconds(20)) &&
           ::read(reader.get(), &byte, 1) == 1) {
      said += byte;
    }
    const auto end = said.find('\n');
    std::string line = said.substr(0, end);
    said = end == std::string::npos ? std::string() : said.substr(end + 1);
    return line;
  };
  const std::string first = read_line();
  if (first.empty() || first[0] != 'p') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!first.empty() && first[0] == 'u') GTEST_SKIP() << "no user namespace here: " << first.substr(1);
    FAIL() << "the listener in the namespace did not start: " << first;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(1)));

  const int stranger = request_as_user(
      kStranger, port, "GET /callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(stranger, 0);
  const std::string warning = stranger == 0 ? read_line() : std::string();
  EXPECT_THAT(warning, ::testing::HasSubstr("overflow uid"));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace listener_tests

}  // namespace
}  // namespace collector_embedder::login
