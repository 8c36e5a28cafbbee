/*
 * Tests of the connector's sign-in over fakes. Each test builds a World whose fake sign-in saves
 * the connection it returns, calls login or ensure_connected, and then checks the sign-in calls,
 * the keychain removals, the state bus and the captured log lines. The cases cover when a sign-in
 * is skipped and when the old organisation's credential is dropped. They also cover how a failure
 * or an exception becomes one error text and which endpoints the environment may choose. Finally
 * they check that concurrent requesters share one sign-in and that the others are refused at once
 * rather than made to wait.
 */
#include "vantrel_desktop/connector.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "collector_embedder/defaults.hpp"
#include "fakes.hpp"

namespace vantrel_desktop::connector {
namespace {

using state::AppState;
using state::AppStateBus;
namespace cerr = collector_contracts::error;

// A connector over fakes; a sign-in saves its connection the way the real one does.
struct World {
  // Both endpoint variables are cleared first so the shell running the tests cannot change the
  // URLs the sign-in receives; tests that want them set them after construction.
  World() {
    env.unset("VANTREL_CONVEX_SITE_URL");
    env.unset("VANTREL_INGEST_URL");
    // The fake saves and returns whatever next holds at call time, so a test may replace next
    // after construction and the connector reads back the connection it was handed.
    sign_in.set([this](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
      record.set(next);
      return next;
    });
  }
  testing::ScopedEnv env;
  testing::LogCapture logs;
  testing::FakeConnectionRecord record;
  testing::FakeKeychain keychain;
  testing::FakeSignIn sign_in;
  AppStateBus bus;
  // Declared after the fakes it takes, so they are built before it and destroyed after it.
  Connector connector{record, keychain, sign_in};
  // Declared after connector, but the sign-in lambda reads it only when called, after construction
  // has finished.
  ports::Connection next = testing::connection_for("org-new");
};

// Without force and with a saved connection, neither call signs in or logs; a bus version of 0
// shows nothing was published either.
TEST(Connector, AnUnforcedSignInWithASavedConnectionDoesNothing) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  EXPECT_TRUE(w.connector.login(w.bus, false).ok());
  EXPECT_TRUE(w.connector.ensure_connected(w.bus).ok());
  EXPECT_TRUE(w.sign_in.calls().empty());
  EXPECT_TRUE(w.logs.lines().empty());
  EXPECT_EQ(w.bus.version(), 0U);
}

TEST(Connector, ASuccessfulSignInPublishesTheNewOrganisation) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  w.keychain.put("org-1", "old-secret");
  // Forced, so it signs in even though a connection for org-1 is already saved.
  EXPECT_TRUE(w.connector.login(w.bus, true).ok());
  const auto& builtin = collector_embedder::defaults::builtin();
  ASSERT_EQ(w.sign_in.calls().size(), 1U);
  // With both endpoint variables unset, the sign-in receives the built-in production site and
  // ingest URLs.
  EXPECT_EQ(w.sign_in.calls()[0], std::make_pair(std::string(builtin.production_convex_site_url),
                                                 std::string(builtin.production_ingest_url)));
  EXPECT_EQ(w.bus.snapshot().org_id, "org-new");
  // org-1's credential is removed because the new connection belongs to org-new.
  EXPECT_EQ(w.keychain.removed(), std::vector<std::string>{"org-1"});
  auto line = w.logs.find("connected");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "INFO");
  EXPECT_EQ(line->target, "vantrel_desktop_lib::connector");
  EXPECT_EQ(line->fields["org_id"], "org-new");
}

TEST(Connector, TheOldCredentialGoesOnlyWhenTheOrganisationChanges) {
  struct Case {
    std::string name;
    std::optional<std::string> previous;
    std::string next;
    std::vector<std::string> removed;
  };
  // The last row shows the organisation comparison is case-sensitive: "Org-1" and "org-1" differ,
  // so the old credential is removed.
  const Case cases[] = {
      {"same organisation", "org-1", "org-1", {}},
      {"another organisation", "org-1", "org-2", {"org-1"}},
      {"no previous connection", std::nullopt, "org-2", {}},
      {"ids that differ only in case", "Org-1", "org-1", {"Org-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.previous) w.record.set(testing::connection_for(*c.previous));
    // Set before login because the fake sign-in reads next only when it is called.
    w.next = testing::connection_for(c.next);
    EXPECT_TRUE(w.connector.login(w.bus, true).ok());
    EXPECT_EQ(w.keychain.removed(), c.removed);
  }
}

TEST(Connector, AFailedRemovalStillSucceedsWithOneWarning) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  // A failed removal does not fail the login: it gives one WARN line naming the old org and the
  // removal error, and the new org is still published.
  w.keychain.fail_removals(true);
  EXPECT_TRUE(w.connector.login(w.bus, true).ok());
  auto line = w.logs.find("failed to remove old Collector Credential");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "WARN");
  EXPECT_EQ(line->fields["org_id"], "org-1");
  EXPECT_EQ(line->fields["error"], "remove Collector Credential from OS keychain");
  EXPECT_EQ(w.bus.snapshot().org_id, "org-new");
}

TEST(Connector, AFailedSignInIsOneLineAndChangesNothing) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  // Seeding the bus lets the test show that a failed sign-in leaves the published org as it was.
  w.bus.modify([](AppState& s) { s.org_id = "org-1"; });
  w.sign_in.set([](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
    return cerr::Error("connection reset").context("accept callback").context("wait for browser callback");
  });
  const auto result = w.connector.login(w.bus, true);
  ASSERT_FALSE(result.ok());
  // The contexts appear outermost first, joined by ": ", and nothing is published, removed or
  // logged.
  EXPECT_EQ(result.error(), "wait for browser callback: accept callback: connection reset");
  EXPECT_EQ(w.bus.snapshot().org_id, "org-1");
  EXPECT_TRUE(w.keychain.removed().empty());
  EXPECT_TRUE(w.logs.lines().empty());
}

TEST(Connector, AnExceptionReleasesTheLock) {
  World w;
  w.sign_in.set([](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
    throw std::runtime_error("listener vanished");
  });
  // The throw is turned into an error result prefixed "login task panicked: ".
  const auto crashed = w.connector.login(w.bus, true);
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error(), "login task panicked: listener vanished");
  w.sign_in.set(
      [&](const std::string&, const std::string&) -> cerr::Result<ports::Connection> { return w.next; });
  // This second forced login succeeds, so the in-progress guard was released on the exception
  // path.
  EXPECT_TRUE(w.connector.login(w.bus, true).ok());
}

TEST(Connector, EndpointsFromTheEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> site;
    std::optional<std::string> ingest;
    std::optional<std::pair<std::string, std::string>> used;  // nothing: refused
  };
  const auto& builtin = collector_embedder::defaults::builtin();
  const std::string site_default(builtin.production_convex_site_url);
  const std::string ingest_default(builtin.production_ingest_url);
  // A blank (spaces only) ingest value falls back to the default, but a non-blank value is passed
  // on with its spaces kept; plain http passes only for a loopback host, and a refused endpoint
  // fails before any sign-in call.
  const Case cases[] = {
      {"blank ingest uses the default", std::nullopt, "   ", std::make_pair(site_default, ingest_default)},
      {"spaces around a value are kept", " https://site.test ", " https://ingest.test ",
       std::make_pair(" https://site.test ", " https://ingest.test ")},
      {"http to a loopback host", "http://127.0.0.1:8123", "http://localhost:9000/ingest",
       std::make_pair("http://127.0.0.1:8123", "http://localhost:9000/ingest")},
      {"plain http elsewhere is refused", "http://site.example.com", std::nullopt, std::nullopt},
      {"plain http ingest is refused", std::nullopt, "http://10.0.0.8/ingest", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.site) w.env.set("VANTREL_CONVEX_SITE_URL", *c.site);
    if (c.ingest) w.env.set("VANTREL_INGEST_URL", *c.ingest);
    const auto result = w.connector.login(w.bus, true);
    if (c.used) {
      EXPECT_TRUE(result.ok());
      ASSERT_EQ(w.sign_in.calls().size(), 1U);
      EXPECT_EQ(w.sign_in.calls()[0], *c.used);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().find("must be an https URL (http only to a loopback host)"),
                std::string::npos);
      EXPECT_TRUE(w.sign_in.calls().empty());
    }
  }
}

TEST(Connector, AllowedEndpoints) {
  // The table ties the check to the URL's host. The scheme matches in any case. Userinfo before
  // "@" is ignored, so the host after it decides. Any 127.x.x.x address, localhost in any case and
  // [::1] count as loopback. A loopback-looking prefix of a longer host, other IPv6 hosts, an
  // empty host, other schemes and text with no scheme are all refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://vantrel.example", true},
      {"HTTPS://vantrel.example", true},
      {"https://", false},
      {"http://127.0.0.1", true},
      {"http://127.255.0.1:80/x", true},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://evil.example@127.0.0.1/", true},
      {"http://LOCALHOST:1", true},
      {"http://localhost.evil.example", false},
      {"http://[::1]:8080/", true},
      {"http://[::2]/", false},
      {"http://128.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"vantrel.example", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_endpoint(url), allowed) << url;
}

// A sign-in that waits for the browser until the test lets it finish.
struct HeldSignIn {
  // Captures this and w by reference, so it must not outlive the World, and release must be called
  // or the sign-in thread never returns.
  explicit HeldSignIn(World& w) {
    w.sign_in.set([this, &w](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
      std::unique_lock lock(mutex);
      // The predicate covers spurious wake-ups and a release that ran before the wait began.
      released.wait(lock, [&] { return open; });
      w.record.set(w.next);
      return w.next;
    });
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      // Set under the mutex before notifying, so a waiter checking the predicate cannot miss the
      // change.
      open = true;
    }
    released.notify_all();
  }
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
};

TEST(ConnectorConcurrency, ASecondSignInIsRefusedAtOnce) {
  World w;
  HeldSignIn held(w);
  std::optional<SignInResult> first;
  // The first login runs on its own thread and blocks inside the held sign-in, keeping the sign-in
  // lock taken.
  std::thread running([&] { first = w.connector.login(w.bus, true); });
  // Waiting for the fake's first call makes sure the lock is held before the second login;
  // otherwise the second could win the race.
  ASSERT_TRUE(w.sign_in.wait_calls(1));
  // Returns an error at once instead of waiting for the first login.
  const auto second = w.connector.login(w.bus, true);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "a sign-in is already in progress");
  // With no connection saved, ensure_connected needs the lock too.
  const auto ensured = w.connector.ensure_connected(w.bus);
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error(), "a sign-in is already in progress");
  held.release();
  running.join();
  // first is written by the thread and read only after join.
  EXPECT_TRUE(first->ok());
  EXPECT_EQ(w.sign_in.calls().size(), 1U);
}

TEST(ConnectorConcurrency, EnsureConnectedSucceedsDuringASignInWhenAConnectionIsSaved) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  HeldSignIn held(w);
  std::thread running([&] { EXPECT_TRUE(w.connector.login(w.bus, true).ok()); });
  ASSERT_TRUE(w.sign_in.wait_calls(1));
  // A saved connection lets ensure_connected succeed without the lock the held login owns.
  EXPECT_TRUE(w.connector.ensure_connected(w.bus).ok());
  held.release();
  running.join();
}

TEST(ConnectorConcurrency, ManyRequestersGetOneSignIn) {
  World w;
  HeldSignIn held(w);
  std::atomic<int> refused{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> requesters;
  // Eight threads race for login; one reaches the held sign-in and the other seven are refused
  // while it blocks.
  for (int i = 0; i < 8; ++i) {
    requesters.emplace_back([&] {
      const auto result = w.connector.login(w.bus, true);
      (result.ok() ? succeeded : refused)++;
    });
  }
  ASSERT_TRUE(w.sign_in.wait_calls(1));
  // Releasing only after all seven refusals means none can arrive after the lock is freed and
  // start a second sign-in.
  ASSERT_TRUE(testing::eventually([&] { return refused.load() == 7; }));
  held.release();
  for (auto& requester : requesters) requester.join();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(w.sign_in.calls().size(), 1U);
}

}  // namespace
}  // namespace vantrel_desktop::connector
