// The application in miniature for the restart tests: it holds a single-instance lock,
// reports its version, and updates itself through the real facility, writing what
// happens to a report file. Its settings come from the environment, because a restart
// starts it again with a fixed argv.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vantrel_desktop/update/linux_facility.hpp"
#include "vantrel_desktop/update/updater.hpp"

namespace {

namespace cerr = collector_contracts::error;
namespace update = vantrel_desktop::update;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void report(const std::string& line) {
  const int fd =
      ::open(env("VANTREL_TEST_APP_REPORT").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

class Reporter : public update::StatusStore, public update::EventEmitter, public update::Log {
 public:
  void store_update_status(const update::UpdateStatus&) override {}
  cerr::Status<> emit(std::string_view, const std::string& payload_json) override {
    report("event " + payload_json);
    return cerr::Unit{};
  }
  void write(update::LogLevel, std::string_view, std::string_view message,
             const update::LogFields&) override {
    report("log " + std::string(message));
  }
};

}  // namespace

int main() {
  const std::string version = VANTREL_TEST_APP_VERSION;
  const std::string pid = std::to_string(::getpid());
  // Deliberately inheritable, as a descriptor the shell forgot would be: only releasing
  // it before the restart lets the new program take the lock.
  const int lock_fd = ::open(env("VANTREL_TEST_APP_LOCK").c_str(), O_RDWR | O_CREAT, 0666);  // NOLINT
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    report("second instance " + version + " " + pid);
    return 3;
  }
  report("started " + version + " " + pid);

  update::linux_facility::Options options;
  options.running_version = version;
  options.before_restart = [lock_fd] {
    report("releasing");
    ::close(lock_fd);
  };
  options.test_seam = update::linux_facility::Options::TestSeam{
      env("VANTREL_TEST_APP_ENDPOINT"), env("VANTREL_TEST_APP_KEY"), {}};
  update::linux_facility::LinuxUpdaterFacility facility(std::move(options));
  Reporter reporter;
  update::UpdateState state;
  update::UpdateContext context{facility, reporter, reporter, reporter, version};
  const auto result = update::install_latest(context, state);
  report(result ? "result " + *result : "failed " + result.error().text);
  if (env("VANTREL_TEST_APP_STAY") == "1") {
    while (true) ::pause();  // until the test ends it
  }
  return result ? 0 : 1;
}
