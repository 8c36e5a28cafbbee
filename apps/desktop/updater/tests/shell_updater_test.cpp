// The updater as the shell's port: the status in the application state before each event,
// the reply texts, and the log lines in the shell's own log.
#include "vantrel_desktop/update/shell_updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::update {
namespace {

namespace cerr = collector_contracts::error;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Offers `offered` (none: up to date); the check fails with `check_error` when set.
class OneShotFacility final : public UpdaterFacility {
 public:
  // Scripted reads these fields on every call, so a test can change them between calls on the same
  // updater.
  std::optional<std::string> offered;
  std::optional<std::string> check_error;
  std::optional<std::string> install_error;

  // Every build returns a new Scripted that refers back to this facility.
  cerr::Result<std::unique_ptr<Updater>> build() override {
    return std::unique_ptr<Updater>(new Scripted(*this));
  }

 private:
  class Scripted final : public Updater {
   public:
    explicit Scripted(OneShotFacility& f) : f_(f) {}
    cerr::Result<std::optional<OfferedUpdate>> check() override {
      if (f_.check_error) return cerr::Error(*f_.check_error);
      if (!f_.offered) return std::optional<OfferedUpdate>();
      // download_and_install ignores its argument, so the URL and signature here are never used.
      return std::optional<OfferedUpdate>(OfferedUpdate{*f_.offered, {}, {}, "https://x/p.gz", "sig"});
    }
    cerr::Status<> download_and_install(const OfferedUpdate&) override {
      // Every install fails, with "no space left" unless install_error is set.
      return cerr::Error(f_.install_error.value_or("no space left"));
    }
    // Never called, because an install always fails first.
    cerr::Error restart() override { return cerr::Error("not reached"); }

   private:
    OneShotFacility& f_;
  };
};

// Each event with the state's update status at the moment it went out.
class SeenEvents final : public EventEmitter {
 public:
  explicit SeenEvents(state::AppStateBus bus) : bus_(std::move(bus)) {}
  cerr::Status<> emit(std::string_view name, const std::string& payload) override {
    // Records the store's status at the moment of emission, which is how the tests show each
    // status was stored before its event went out.
    seen.push_back(std::string(name) + " " + payload + " state " + updater::to_json(bus_.snapshot().update));
    return cerr::Unit{};
  }
  std::vector<std::string> seen;

 private:
  state::AppStateBus bus_;
};

class ShellUpdaterTest : public ::testing::Test {
 protected:
  // Routes shell log lines at info and above into lines_; the mutex guards lines_ between the
  // observer and lines().
  ShellUpdaterTest() {
    logging::PipelineParts parts;
    parts.filter = *logging::Filter::parse("info");
    parts.observer = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    logging::install(std::move(parts));
  }
  // Uninstalled so the observer, which captures this fixture, is not called after the fixture is
  // destroyed.
  ~ShellUpdaterTest() override { logging::uninstall(); }

  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // Members are constructed in declaration order, so bus_ and facility_ exist before events_ and
  // updater_ take them.
  state::AppStateBus bus_;
  OneShotFacility facility_;
  SeenEvents events_{bus_};
  ShellUpdater updater_{facility_, bus_, events_, "0.1.25"};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ShellUpdaterTest, UpToDateStoresEachStatusBeforeItsEventAndRepliesWithTheVersion) {
  const auto reply = updater_.update_to_latest();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value(), R"({"currentVersion":"0.1.25"})");
  EXPECT_THAT(events_.seen,
              ElementsAre(R"(desktop-update-status {"status":"checking"} state {"status":"checking"})",
                          R"(desktop-update-status {"status":"upToDate","version":"0.1.25"} state )"
                          R"({"status":"upToDate","version":"0.1.25"})"));
  // A successful up-to-date check writes nothing at info level or above.
  EXPECT_TRUE(lines().empty());
}

TEST_F(ShellUpdaterTest, FailuresReachTheCallerAndTheShellLog) {
  // The check error must reach the caller unchanged as the reply's chain text, and the stored
  // status must become failed.
  facility_.check_error = "could not reach releases.vantrel.dev";
  const auto reply = updater_.update_to_latest();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().chain_text(), "could not reach releases.vantrel.dev");
  EXPECT_EQ(bus_.snapshot().update, updater::UpdateStatus::failed());

  facility_.check_error.reset();
  facility_.offered = "0.2.0";
  // The same updater is reused with the check now succeeding, so the failing install must produce
  // the second log line.
  const auto tray = updater_.install_latest();
  ASSERT_FALSE(tray.ok());
  EXPECT_EQ(tray.error(), "no space left");
  const auto logged = lines();
  // Exactly two lines were logged: one for the check failure and one for the install failure.
  ASSERT_EQ(logged.size(), 2U);
  // Log lines are JSON, with the message and error under "fields" and an updater target.
  EXPECT_THAT(logged[0], HasSubstr(R"("level":"ERROR","fields":{"message":"desktop update check failed",)"
                                   R"("error":"could not reach releases.vantrel.dev"},)"
                                   R"("target":"vantrel_desktop_lib::updater")"));
  EXPECT_THAT(logged[1], HasSubstr(R"("fields":{"message":"desktop update install failed",)"
                                   R"("error":"no space left","version":"0.2.0"})"));
}

}  // namespace
}  // namespace vantrel_desktop::update
