/*
 * Tests the command dispatcher that answers a page's named calls. Most tests run over a World of
 * fakes: a state bus, connection record, keychain, sources, clock, opener, inline task runner and
 * an engine channel whose receiving end the test drains. Each call collects its reply into an
 * Answer, so tests check the reply count, success flag and JSON text, along with side effects such
 * as keychain removals, record events, engine commands sent and log lines. Other tests use the
 * real system ports against temporary directories and environment variables, or a real
 * BackgroundTasks pool, to check threading and exception handling.
 */
#include "vantrel_desktop/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "collector_embedder/connection.hpp"
#include "fakes.hpp"
#include "vantrel_desktop/tasks.hpp"

namespace vantrel_desktop::commands {
namespace {

using engine::EngineCommand;
using state::AppState;
using state::SyncStatus;
namespace cerr = collector_contracts::error;
namespace fs = std::filesystem;

// This is the origin the Dispatcher is built with, and every call uses it unless a test passes
// another.
constexpr std::string_view kPage = "vantrel://localhost";

// count records how many times the reply fired; every path is expected to reply exactly once.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string json;
};

// The commands over fakes, with the engine queue's receiving end kept to read what was
// sent.
struct World {
  // VANTREL_WEB_URL is cleared so that dashboard_url() falls back to the built-in address, which
  // the dashboard test at the end relies on.
  World() { env.unset("VANTREL_WEB_URL"); }
  // The argument order decides which fake fills each Context slot. The updater slot is null unless
  // a test sets one.
  Context context(ports::TaskRunner& runner) {
    return Context{bus,      channel.handle, &connector, ring,          &record, &keychain,
                   &sources, &clock,         &opener,    updater.get(), &runner};
  }
  Answer call(std::string_view name, std::string_view origin = kPage) {
    return call_with(tasks, name, origin);
  }
  Answer call_with(ports::TaskRunner& runner, std::string_view name, std::string_view origin = kPage) {
    // The Answer is shared so the Reply can safely outlive this frame. The returned copy holds
    // only what the reply recorded before dispatch returned.
    auto answer = std::make_shared<Answer>();
    const Dispatcher dispatcher(context(runner), std::string(kPage));
    // handled shows whether the name was recognised: it is false for unknown names and true for a
    // recognised name refused by origin.
    handled = dispatcher.dispatch(
        Call{std::string(name), std::string(origin), Reply([answer](bool ok, std::string json) {
               ++answer->count;
               answer->ok = ok;
               answer->json = std::move(json);
             })});
    return *answer;
  }
  // Drains every command queued so far, so a later call sees only the commands sent after it.
  std::vector<EngineCommand> sent() {
    std::vector<EngineCommand> out;
    while (auto command = channel.receiver.try_pop()) out.push_back(*command);
    return out;
  }

  testing::ScopedEnv env;
  testing::LogCapture logs;
  testing::FakeConnectionRecord record;
  testing::FakeKeychain keychain;
  testing::FakeSources sources;
  testing::FakeSignIn sign_in;
  testing::FakeClock clock;
  testing::FakeOpener opener;
  testing::InlineTasks tasks;
  std::unique_ptr<ports::Updater> updater;
  state::AppStateBus bus;
  logging::ErrorRing ring;
  // The connector is built from the record, keychain and sign-in fakes, so it must stay declared
  // after them for member initialisation order.
  connector::Connector connector{record, keychain, sign_in};
  engine::Channel channel = engine::channel();
  bool handled = false;
};

TEST(ConnectionStatusAnswer, Table) {
  const std::int64_t now = testing::FakeClock::kStartUnixMs;
  struct Case {
    std::string name;
    std::function<void(World&)> arrange;
    std::string json;
  };
  // credential_present is true only when the keychain holds the org's secret. expired counts
  // expires_at equal to now as expired, but now+1 as not expired. The quoted org id checks JSON
  // escaping.
  const Case cases[] = {
      {"no connection", [](World&) {},
       R"({"connected":false,"org_id":null,"credential_present":false,"expired":false,"sync":"paused","update":{"status":"idle"}})"},
      {"expires_at 0",
       [](World& w) {
         w.record.set(testing::connection_for("org-1"));
         w.keychain.put("org-1", "s");
       },
       R"({"connected":true,"org_id":"org-1","credential_present":true,"expired":true,"sync":"paused","update":{"status":"idle"}})"},
      {"expires_at int64 max",
       [](World& w) {
         auto c = testing::connection_for("org-1");
         c.expires_at = INT64_MAX;
         w.record.set(c);
       },
       R"({"connected":true,"org_id":"org-1","credential_present":false,"expired":false,"sync":"paused","update":{"status":"idle"}})"},
      {"expires now",
       [now](World& w) {
         auto c = testing::connection_for("org-1");
         c.expires_at = now;
         w.record.set(c);
       },
       R"({"connected":true,"org_id":"org-1","credential_present":false,"expired":true,"sync":"paused","update":{"status":"idle"}})"},
      {"expires a millisecond later",
       [now](World& w) {
         auto c = testing::connection_for("org-1");
         c.expires_at = now + 1;
         w.record.set(c);
       },
       R"({"connected":true,"org_id":"org-1","credential_present":false,"expired":false,"sync":"paused","update":{"status":"idle"}})"},
      {"keychain unreadable and an error status",
       [](World& w) {
         w.record.set(testing::connection_for("o\"1"));
         w.keychain.fail_loads(true);
         w.bus.modify([](AppState& s) {
           s.sync = SyncStatus::error("no credential - sign in again");
           s.update = updater::UpdateStatus::installing("0.2.0");
         });
       },
       R"({"connected":true,"org_id":"o\"1","credential_present":false,"expired":true,"sync":"error","update":{"status":"installing","version":"0.2.0"}})"},
      {"unreadable record", [](World& w) { w.record.fail("read /state/connection.json"); },
       R"({"connected":false,"org_id":null,"credential_present":false,"expired":false,"sync":"paused","update":{"status":"idle"}})"},
  };
  // Each row gets a fresh World, and the empty log shows that an unreadable keychain or record is
  // answered without logging.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    const auto answer = w.call("connection_status");
    EXPECT_EQ(answer.count, 1);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, c.json);
    EXPECT_TRUE(w.logs.lines().empty());
  }
}

TEST(ConnectionStatusAnswer, TheSecretFromTheEnvironmentCountsAsACredential) {
  World w;
  w.env.set("VANTREL_COLLECTOR_SECRET", "from-env");
  w.record.set(testing::connection_for("org-1"));
  // Uses the real system keychain, which reads the secret from the environment.
  const auto status = connection_status(w.bus, w.record, ports::system_keychain(), w.clock);
  EXPECT_TRUE(status.credential_present);
}

// The first source's count of 2 includes a.jsonl and the nested b.jsonl. It excludes the
// upper-case extension, the directory named d.jsonl, the symlinked file and the files behind the
// symlinked directory.
TEST(DetectSources, CountsTheFixtureHome) {
  World w;
  const testing::TempDir dir;
  const auto home = dir.path() / "home";
  testing::write_file(home / ".claude/projects/p/a.jsonl", "{}\n");
  testing::write_file(home / ".claude/projects/p/deep/er/b.jsonl", "{}\n");
  testing::write_file(home / ".claude/projects/p/z.JSONL", "{}\n");  // not ".jsonl"
  fs::create_directories(home / ".claude/projects/p/d.jsonl");       // a directory
  testing::write_file(dir.path() / "elsewhere/x.jsonl", "{}\n");
  fs::create_symlink(dir.path() / "elsewhere/x.jsonl", home / ".claude/projects/p/link.jsonl");
  fs::create_directory_symlink(dir.path() / "elsewhere", home / ".claude/projects/linked-dir");
  testing::write_file(home / ".codex/sessions/2026/01/01/r.jsonl", "{}\n");
  w.env.set("HOME", home.string());
  auto context = w.context(w.tasks);
  // The real system sources are swapped in so that the temporary HOME is actually walked.
  context.sources = &ports::system_sources();
  const Dispatcher dispatcher(context, std::string(kPage));
  Answer answer;
  dispatcher.dispatch(Call{"detect_sources", std::string(kPage), Reply([&](bool ok, std::string json) {
                             ++answer.count;
                             answer.ok = ok;
                             answer.json = std::move(json);
                           })});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json,
            R"([{"source":"claude","supported":true,"location":"~/.claude/projects","file_count":2},)"
            R"({"source":"codex","supported":true,"location":"~/.codex/sessions","file_count":1},)"
            R"x({"source":"cursor","supported":true,"location":"(Cursor state store)","file_count":0}])x");
}

// HOME is checked first, then USERPROFILE; with neither set, the call fails with the error text
// below.
TEST(DetectSources, TheHomeItSearches) {
  World w;
  w.env.unset("HOME");
  w.env.set("USERPROFILE", "/profiles/tester");
  EXPECT_TRUE(w.call("detect_sources").ok);
  EXPECT_EQ(w.sources.homes().back(), "/profiles/tester");
  // An empty HOME counts as unset, like everywhere else in the shell.
  w.env.set("HOME", "");
  EXPECT_TRUE(w.call("detect_sources").ok);
  EXPECT_EQ(w.sources.homes().back(), "/profiles/tester");
  w.env.unset("USERPROFILE");
  const auto answer = w.call("detect_sources");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("could not resolve home directory")");
}

// The table checks the order of steps: keychain removal, then record clear, then Pause. A failure
// at either step stops before Pause and leaves the bus org id in place. An unreadable record
// removes nothing, while an unparsable one still removes its org's keychain item when the org id
// can be read.
TEST(Disconnect, OrderAndFailures) {
  struct Case {
    std::string name;
    std::function<void(World&)> arrange;
    bool ok;
    std::string json;
    std::vector<std::string> removed;  // keychain items
    std::vector<std::string> record_events;
    bool paused;
  };
  const Case cases[] = {
      {"a saved connection",
       [](World& w) { w.record.set(testing::connection_for("org-1")); },
       true,
       "null",
       {"org-1"},
       {"clear"},
       true},
      {"no connection", [](World&) {}, true, "null", {}, {}, true},
      {"keychain removal fails",
       [](World& w) {
         w.record.set(testing::connection_for("org-1"));
         w.keychain.fail_removals(true);
       },
       false,
       R"("remove Collector Credential from OS keychain: denied")",
       {"org-1"},
       {},
       false},
      {"the file cannot be removed",
       [](World& w) {
         w.record.set(testing::connection_for("org-1"));
         w.record.fail_clear(true);
       },
       false,
       R"("remove /state/connection.json: Permission denied")",
       {"org-1"},
       {"clear"},
       false},
      {"the file cannot be read",
       [](World& w) { w.record.fail("read /state/connection.json"); },
       false,
       R"("read /state/connection.json: cause")",
       {},
       {},
       false},
      {"a file that does not parse, its org still readable",
       [](World& w) { w.record.unparsable("org-9"); },
       true,
       "null",
       {"org-9"},
       {"clear"},
       true},
      {"a file that does not parse at all",
       [](World& w) { w.record.unparsable(std::nullopt); },
       true,
       "null",
       {},
       {"clear"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The org id is preset so each row can see whether disconnect cleared it.
    w.bus.modify([](AppState& s) { s.org_id = "org-1"; });
    c.arrange(w);
    const auto answer = w.call("disconnect");
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json, c.json);
    EXPECT_EQ(w.keychain.removed(), c.removed);
    EXPECT_EQ(w.record.events(), c.record_events);
    EXPECT_EQ(w.sent(),
              c.paused ? std::vector<EngineCommand>{EngineCommand::Pause} : std::vector<EngineCommand>{});
    EXPECT_EQ(w.bus.snapshot().org_id, c.paused ? std::nullopt : std::optional<std::string>("org-1"));
  }
}

// Uses the real connection record on a file whose org_id is readable even though the record does
// not parse. The org's keychain item is removed and the file is deleted.
TEST(Disconnect, AnUnparsableRecordOnDiskIsCleared) {
  World w;
  const testing::TempDir dir;
  w.env.set("VANTREL_STATE_DIR", dir.path().string());
  testing::write_file(dir.path() / "connection.json", R"({"org_id": "org-3", "collector_id": 7})");
  auto& record = ports::system_connection_record();
  const Context context{w.bus,      w.channel.handle, &w.connector, w.ring,  &record, &w.keychain,
                        &w.sources, &w.clock,         &w.opener,    nullptr, &w.tasks};
  ASSERT_TRUE(disconnect(context).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "connection.json"));
  EXPECT_EQ(w.keychain.removed(), std::vector<std::string>{"org-3"});
}

// What the record's own read refuses, the fallback read refuses too: it neither blocks
// nor reads without end, and nothing is removed.
TEST(Disconnect, ARecordThatCannotBeReadIsAnErrorAndStays) {
  const std::string broken = R"({"org_id": "org-3", "collector_id": 7})";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& path) { testing::make_fifo(path); }, "not a regular file"},
      {"link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       "not a regular file"},
      {"oversized",
       [&](const fs::path& path) {
         // The padding makes the file larger than kMaxConnectionBytes, and the error message names
         // that limit.
         testing::write_file(path,
                             broken + std::string(collector_embedder::connection::kMaxConnectionBytes, ' '));
       },
       "larger than 1048576 bytes"},
  };
  // A lambda per row, so that a failed ASSERT ends its row only.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    World w;
    const testing::TempDir dir;
    w.env.set("VANTREL_STATE_DIR", dir.path().string());
    const auto path = dir.path() / "connection.json";
    c.plant(path);
    auto& record = ports::system_connection_record();
    const Context context{w.bus,      w.channel.handle, &w.connector, w.ring,  &record, &w.keychain,
                          &w.sources, &w.clock,         &w.opener,    nullptr, &w.tasks};
    std::optional<cerr::Status<std::string>> result;
    // The wrapper fails the row if disconnect blocks, which guards against a FIFO read that never
    // returns.
    ASSERT_TRUE(testing::returns_without_blocking(path, [&] { result.emplace(disconnect(context)); }));
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), "read " + path.string() + ": " + c.error);
    // symlink_status checks the planted path itself, so a link to /dev/zero counts as still
    // present.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(w.keychain.removed().empty());
    EXPECT_TRUE(w.sent().empty());
  };
  for (const auto& c : cases) check(c);
}

TEST(EngineCommands, AnswerNullAlsoWhenTheEngineIsGone) {
  for (const auto* name : {"pause", "resume"}) {
    World w;
    const auto answer = w.call(name);
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(w.sent(),
              std::vector<EngineCommand>{std::string_view(name) == "pause" ? EngineCommand::Pause
                                                                           : EngineCommand::Resume});
  }
  World gone;
  gone.record.set(testing::connection_for("org-1"));
  { auto receiver = std::move(gone.channel.receiver); }  // the loop has ended
  for (const auto* name : {"pause", "resume", "run_sync", "start_syncing", "disconnect"}) {
    const auto answer = gone.call(name);
    EXPECT_TRUE(answer.ok) << name;
    EXPECT_EQ(answer.json, "null") << name;
  }
}

// Thirteen lines are logged, but only the ten newest come back, newest first: the error, then
// warnings 12 down to 4. clear_errors then empties the list.
TEST(RecentErrors, TheTenNewestNewestFirstThenCleared) {
  World w;
  EXPECT_EQ(w.call("recent_errors").json, "[]");
  // Context is rebuilt on every call, so assigning the ring here takes effect for the next
  // recent_errors call.
  w.ring = w.logs.ring();
  for (int i = 1; i <= 12; ++i) logging::warn(logging::kTargetEngine, "warning " + std::to_string(i));
  logging::error(logging::kTargetTray, "say \"x\"");
  const auto answer = w.call("recent_errors");
  std::string expected = R"([{"level":"ERROR","message":"say \"x\""})";
  for (int i = 12; i >= 4; --i)
    expected += R"(,{"level":"WARN","message":"warning )" + std::to_string(i) + "\"}";
  expected += "]";
  EXPECT_EQ(answer.json, expected);
  EXPECT_EQ(w.call("clear_errors").json, "null");
  EXPECT_EQ(w.call("recent_errors").json, "[]");
}

TEST(Dispatch, AnUnknownNameRunsNothing) {
  // Names must match exactly: case, a trailing space and the empty name all fail, with one "not
  // found" reply and nothing run.
  for (const auto* name : {"Pause", "pause ", "delete_everything", ""}) {
    World w;
    const auto answer = w.call(name);
    EXPECT_FALSE(w.handled) << name;
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, "\"command " + std::string(name) + " not found\"");
    EXPECT_TRUE(w.sent().empty());
  }
}

TEST(Dispatch, OnlyTheApplicationsPageMayCall) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  // The origin must equal the page exactly, so a longer host that only shares its prefix is
  // refused. The call counts as handled but changes nothing.
  for (const auto* origin : {"https://evil.example", "", "vantrel://localhost.evil"}) {
    const auto answer = w.call("disconnect", origin);
    EXPECT_TRUE(w.handled);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("command disconnect is not allowed from this page")");
  }
  EXPECT_TRUE(w.keychain.removed().empty());
  EXPECT_TRUE(w.record.events().empty());
  EXPECT_TRUE(w.sent().empty());
}

// Every path replies exactly once: success, no org id on disk, an exception turned into "login
// task panicked", a task the runner never ran, and a missing updater.
TEST(Dispatch, TaskCommandsAnswerOnceOnEveryPath) {
  World w;
  // Success: the organisation id as a JSON string.
  w.sign_in.set([&](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
    w.record.set(testing::connection_for("org-5"));
    return testing::connection_for("org-5");
  });
  auto answer = w.call("start_login");
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.json, R"("org-5")");
  // Signed in but nothing readable afterwards.
  w.sign_in.set([&](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
    w.record.set(std::nullopt);
    return testing::connection_for("org-5");
  });
  answer = w.call("start_login");
  EXPECT_EQ(answer.json, R"("connected but no org id on disk")");
  // An exception inside the command.
  w.sign_in.set([](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
    throw std::logic_error("boom");
  });
  answer = w.call("start_syncing");
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.json, R"("login task panicked: boom")");
  EXPECT_TRUE(w.sent().empty());
  // A task the runner never ran.
  testing::InlineTasks dropping(true);
  answer = w.call_with(dropping, "run_sync");
  EXPECT_EQ(answer.count, 1);
  EXPECT_EQ(answer.json, R"("the command ended without an answer")");
  // Without an updater.
  answer = w.call("update_to_latest");
  EXPECT_EQ(answer.json, R"("updates are not available in this build")");
}

// The second command is already connected, so no second sign-in happens. The engine receives
// StartSyncing, then SyncNow.
TEST(Dispatch, StartSyncingSignsInFirstWhenNotConnected) {
  World w;
  w.sign_in.set([&](const std::string&, const std::string&) -> cerr::Result<ports::Connection> {
    w.record.set(testing::connection_for("org-5"));
    return testing::connection_for("org-5");
  });
  EXPECT_EQ(w.call("start_syncing").json, "null");
  EXPECT_EQ(w.sign_in.calls().size(), 1U);
  EXPECT_EQ(w.call("run_sync").json, "null");
  EXPECT_EQ(w.sign_in.calls().size(), 1U);  // connected now: no second sign-in
  EXPECT_EQ(w.sent(), (std::vector<EngineCommand>{EngineCommand::StartSyncing, EngineCommand::SyncNow}));
}

// Uses a real pool of two workers. The reply is awaited for up to ten seconds, and the pool is
// destroyed at the end of the block before sent() is checked.
TEST(DispatchThreads, TaskCommandsRunOnAWorkerAndAnswerFromThere) {
  World w;
  w.record.set(testing::connection_for("org-1"));
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::thread::id> answered_on;
  {
    tasks::BackgroundTasks pool(2);
    const Dispatcher dispatcher(w.context(pool), std::string(kPage));
    dispatcher.dispatch(Call{"run_sync", std::string(kPage), Reply([&](bool, std::string) {
                               const std::lock_guard lock(mutex);
                               answered_on = std::this_thread::get_id();
                               answered.notify_all();
                             })});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return answered_on.has_value(); }));
  }
  // The reply came from a worker, not from the test's own thread.
  EXPECT_NE(*answered_on, std::this_thread::get_id());
  EXPECT_EQ(w.sent(), std::vector<EngineCommand>{EngineCommand::SyncNow});
}

// A pool of one worker logs both throws: the std::exception's what() text, and a fixed text for
// the non-standard int. The three later tasks still run.
TEST(BackgroundTasksThreads, AThrowingTaskIsLoggedAndTheWorkersGoOn) {
  testing::LogCapture logs;
  std::atomic<int> ran{0};
  {
    tasks::BackgroundTasks pool(1);
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([] { throw 7; });
    for (int i = 0; i < 3; ++i) pool.post([&] { ++ran; });
  }  // runs what was posted, then joins
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"ERROR background task failed", "ERROR background task failed"}));
  EXPECT_EQ(logs.lines()[0].fields["error"], "boom");
  EXPECT_EQ(logs.lines()[1].fields["error"], "an exception of unknown type");
}

// Unset, whitespace-only, invalid UTF-8 and empty values all give the built-in URL. Any other
// value is used as it stands, surrounding spaces included.
TEST(Dashboard, UrlRule) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string url;
  };
  const std::string builtin(builtin_dashboard_url());
  const Case cases[] = {
      {nullptr, builtin},
      {"   \t", builtin},
      {"\xFF\xFE", builtin},
      {"", builtin},
      {"https://staging.example/app/agents", "https://staging.example/app/agents"},
      {" https://spaced.example ", " https://spaced.example "},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    if (c.value) {
      env.set("VANTREL_WEB_URL", c.value);
    } else {
      env.unset("VANTREL_WEB_URL");
    }
    EXPECT_EQ(dashboard_url(), c.url);
  }
  EXPECT_EQ(builtin.rfind("https://", 0), 0U);
  EXPECT_EQ(builtin.substr(builtin.size() - 11), "/app/agents");
}

// A failed open still answers null. It is logged under the commands target with only the outermost
// message.
TEST(Dashboard, AFailedOpenIsLoggedAndAnsweredWithNull) {
  World w;
  w.opener.fail(true);
  const auto answer = w.call("open_dashboard");
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(w.opener.opened(), std::vector<std::string>{std::string(builtin_dashboard_url())});
  auto line = w.logs.find("failed to open dashboard");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, "ERROR");
  EXPECT_EQ(line->target, "vantrel_desktop_lib::commands");
  // The outermost message only; the cause stays out of the field.
  EXPECT_EQ(line->fields["error"], "start xdg-open");
}

}  // namespace
}  // namespace vantrel_desktop::commands
