// The state machine over a scripted facility: what is published, logged and returned.
#include "vantrel_desktop/update/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "recorder.hpp"

namespace vantrel_desktop::update {
namespace {

namespace cerr = collector_contracts::error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Recorder;

// Sets what the scripted updater does at each step; unset errors mean that step succeeds.
struct Script {
  std::optional<std::string> build_error;
  std::optional<std::string> check_error;
  std::optional<std::string> offered;  // the offered version; none: up to date
  std::optional<std::string> install_error;
  std::string restart_error = "exec failed";
  // When set, check() waits until `release` is set.
  std::shared_future<void> hold;
  // When set, it is fulfilled as check() starts, so a test knows the first request is inside check
  // and holds the guard.
  std::promise<void>* checking = nullptr;
};

// Builds a Script from a captureless lambda, so each case fits in one expression.
Script script_with(void (*set)(Script&)) {
  Script s;
  set(s);
  return s;
}

class ScriptedUpdater : public Updater {
 public:
  // Keeps references, so calls land in the facility's list and the script is read at each call.
  ScriptedUpdater(const Script& script, std::vector<std::string>& calls) : script_(script), calls_(calls) {}
  cerr::Result<std::optional<OfferedUpdate>> check() override {
    calls_.push_back("check");
    // Signals before waiting, otherwise the test waiting on `checking` and check() waiting on
    // `hold` would block each other.
    if (script_.checking != nullptr) script_.checking->set_value();
    if (script_.hold.valid()) script_.hold.wait();
    if (script_.check_error) return cerr::Error(*script_.check_error);
    if (!script_.offered) return std::optional<OfferedUpdate>();
    return std::optional<OfferedUpdate>(OfferedUpdate{*script_.offered, {}, {}, "https://x/y.gz", "sig"});
  }
  cerr::Status<> download_and_install(const OfferedUpdate& update) override {
    calls_.push_back("install " + update.version);
    if (script_.install_error) return cerr::Error(*script_.install_error);
    return cerr::Unit{};
  }
  // Always returns an error, default "exec failed", so the flow after a failed restart can be
  // observed.
  cerr::Error restart() override {
    calls_.push_back("restart");
    return cerr::Error(script_.restart_error);
  }

 private:
  const Script& script_;
  std::vector<std::string>& calls_;
};

class ScriptedFacility : public UpdaterFacility {
 public:
  cerr::Result<std::unique_ptr<Updater>> build() override {
    // Recorded before the error check, so a build failure still shows "build" in calls.
    calls.push_back("build");
    if (script.build_error) return cerr::Error(*script.build_error);
    return std::unique_ptr<Updater>(std::make_unique<ScriptedUpdater>(script, calls));
  }
  Script script;
  std::vector<std::string> calls;
};

class UpdaterTest : public ::testing::Test {
 protected:
  ScriptedFacility facility;
  Recorder recorder;
  UpdateState state;
  // The recorder serves as status store, event emitter and log, so a single trail shows their
  // order.
  UpdateContext context{facility, recorder, recorder, recorder, "0.1.25"};
};

TEST_F(UpdaterTest, NothingNewerPublishesCheckingThenUpToDateAndRepliesWithTheRunningVersion) {
  const auto reply = update_to_latest(context, state);
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_json(*reply), R"({"currentVersion":"0.1.25"})");
  EXPECT_THAT(
      recorder.trail(),
      ElementsAre(R"(store {"status":"checking"})", R"(emit desktop-update-status {"status":"checking"})",
                  R"(store {"status":"upToDate","version":"0.1.25"})",
                  R"(emit desktop-update-status {"status":"upToDate","version":"0.1.25"})"));
  EXPECT_THAT(recorder.logs(), IsEmpty());
  EXPECT_THAT(facility.calls, ElementsAre("build", "check"));
  // try_lock succeeds only if the request released its guard; the unlock leaves the mutex free
  // again.
  EXPECT_TRUE(state.lock.try_lock());
  state.lock.unlock();
}

// Build, check and install failures each end with checking…failed events, a single ERROR log line
// and the facility's text returned unchanged.
TEST_F(UpdaterTest, EachFailurePublishesFailedLogsItsLineAndReturnsTheFacilityText) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> events;
    std::string log;
    std::string text;
  };
  const std::string checking = R"({"status":"checking"})";
  const std::string installing = R"({"status":"installing","version":"0.2.0"})";
  const std::string failed = R"({"status":"failed"})";
  std::vector<Case> cases;
  cases.push_back({"build",
                   script_with([](Script& s) { s.build_error = "no key"; }),
                   {checking, failed},
                   "ERROR desktop updater initialization failed error=no key",
                   "no key"});
  cases.push_back({"check",
                   script_with([](Script& s) { s.check_error = "HTTP 404"; }),
                   {checking, failed},
                   "ERROR desktop update check failed error=HTTP 404",
                   "HTTP 404"});
  cases.push_back({"install",
                   script_with([](Script& s) {
                     s.offered = "0.2.0";
                     s.install_error = "bad signature";
                   }),
                   {checking, installing, failed},
                   "ERROR desktop update install failed error=bad signature version=0.2.0",
                   "bad signature"});
  // Each case gets its own facility, recorder and state, so calls, logs and the guard never carry
  // over between cases.
  for (auto& c : cases) {
    ScriptedFacility f;
    f.script = c.script;
    Recorder r;
    UpdateState s;
    UpdateContext ctx{f, r, r, r, "0.1.25"};
    const auto result = install_latest(ctx, s);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text, c.text) << c.name;
    EXPECT_EQ(r.events(), c.events) << c.name;
    EXPECT_THAT(r.logs(), ElementsAre(c.log)) << c.name;
    // The failed status must be the one stored last, not just the last one emitted.
    EXPECT_EQ(r.stored(), UpdateStatus::failed()) << c.name;
    ASSERT_TRUE(s.lock.try_lock()) << c.name << ": the guard is released";
    s.lock.unlock();
  }
}

// The install succeeds, so restart is called; the scripted restart returns an error, turning the
// result into failed with two logs.
TEST_F(UpdaterTest, AnInstalledUpdateLogsAndRestartsAndAFailedRestartEndsFailed) {
  facility.script.offered = "0.2.0";
  const auto result = install_latest(context, state);
  EXPECT_THAT(facility.calls, ElementsAre("build", "check", "install 0.2.0", "restart"));
  EXPECT_THAT(recorder.events(),
              ElementsAre(R"({"status":"checking"})", R"({"status":"installing","version":"0.2.0"})",
                          R"({"status":"failed"})"));
  EXPECT_THAT(recorder.logs(),
              ElementsAre("INFO desktop update installed; restarting version=0.2.0",
                          "ERROR desktop update restart failed error=exec failed version=0.2.0"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "exec failed");
  EXPECT_TRUE(state.lock.try_lock());
  state.lock.unlock();
}

// With every emission failing, the flow still completes: each of the two statuses is stored, and
// each failed emit is logged as a WARN.
TEST_F(UpdaterTest, AFailedEmissionIsLoggedAndTheStateStaysStored) {
  recorder.fail_emit = true;
  ASSERT_TRUE(install_latest(context, state));
  EXPECT_EQ(recorder.stored(), UpdateStatus::up_to_date("0.1.25"));
  EXPECT_THAT(recorder.events(), IsEmpty());
  EXPECT_THAT(recorder.logs(), ElementsAre("WARN failed to emit desktop update status error=window gone",
                                           "WARN failed to emit desktop update status error=window gone"));
}

// The first request blocks inside check holding the guard; a second request meanwhile fails at
// once without storing, emitting or logging.
TEST_F(UpdaterTest, ASecondRequestWhileOneRunsIsRefusedAtOnceAndPublishesNothing) {
  std::promise<void> release;
  std::promise<void> checking;
  facility.script.hold = release.get_future().share();
  facility.script.checking = &checking;
  auto first = std::async(std::launch::async, [&] { return install_latest(context, state); });
  // Waits until check has started, so the second request runs while the guard is certainly held.
  checking.get_future().wait();

  Recorder second_recorder;
  UpdateContext second{facility, second_recorder, second_recorder, second_recorder, "0.1.25"};
  const auto refused = update_to_latest(second, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "An update is already running.");
  EXPECT_THAT(second_recorder.trail(), IsEmpty());
  EXPECT_THAT(second_recorder.logs(), IsEmpty());

  release.set_value();
  // Joins the first request after the hold is released; install_latest's success value is the
  // running version.
  const auto result = first.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "0.1.25");
  EXPECT_THAT(recorder.events(),
              ElementsAre(R"({"status":"checking"})", R"({"status":"upToDate","version":"0.1.25"})"));
  EXPECT_THAT(facility.calls, ElementsAre("build", "check"));

  // After a resting state a new request starts again with checking.
  facility.script = script_with([](Script& s) { s.check_error = "down"; });
  // Reassigning the script works because the next build reads facility.script again; the new
  // script has no hold or checking, so check neither blocks nor signals.
  EXPECT_FALSE(install_latest(context, state));
  EXPECT_THAT(recorder.events(),
              ElementsAre(R"({"status":"checking"})", R"({"status":"upToDate","version":"0.1.25"})",
                          R"({"status":"checking"})", R"({"status":"failed"})"));
}

}  // namespace
}  // namespace vantrel_desktop::update
