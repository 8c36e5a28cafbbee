// Fakes behind the core's ports, a temporary directory and a log capture for the tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "collector_contracts/json.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_desktop/ports.hpp"
#include "vantrel_platform/fd.hpp"
#include "vantrel_test/deadline.hpp"
#include "vantrel_test/env.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace vantrel_desktop::testing {

namespace cerr = collector_contracts::error;
namespace fs = std::filesystem;
using collector_embedder::connection::Connection;
using namespace std::chrono_literals;
using vantrel_test::ScopedEnv;
using vantrel_test::TempDir;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Creates missing parent directories first, then replaces any existing content with `text`.
inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Aborts the whole test binary if the FIFO cannot be made, which includes anything already
// standing at `path`, so no test runs on without it.
inline void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
}

// Runs `work`, which must not block on the FIFO at `fifo`. Should it block all the
// same, opening the FIFO or reading it, both ends are opened once to let it go on and
// the result is false: the test fails instead of hanging. The reading end stays open
// until this returns, so a writer let go this way is not killed by SIGPIPE meanwhile.
inline bool returns_without_blocking(const fs::path& fifo, const std::function<void()>& work) {
  vantrel_platform::fd::UniqueFd reader;
  return vantrel_test::finishes_within(10s, work, [&] {
    // The reading end is opened first: a non-blocking write-only open of a FIFO that has no reader
    // fails instead of succeeding. The writer opened next is closed at once.
    reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });
}

using vantrel_test::eventually;

// Builds a Connection for `org_id` with fixed values in the other fields, so tests differ only in
// the org and, when given, the ingest URL.
inline Connection connection_for(std::string org_id, std::string ingest_url = "https://ingest.example.test") {
  return Connection{std::move(org_id), "collector-1", "https://site.example.test", std::move(ingest_url), 0};
}

// Stands in for the stored connection record: a test sets what load() returns or makes it fail,
// then reads back how often it was loaded and which clears were tried.
class FakeConnectionRecord final : public ports::ConnectionRecord {
 public:
  // Setting a connection also drops any failure set by fail() or unparsable().
  void set(std::optional<Connection> connection) {
    const std::lock_guard lock(mutex_);
    failure_.reset();
    connection_ = std::move(connection);
  }
  void fail(std::string message) {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  // Every call counts in loads(), failed ones too; while a failure is set, the stored connection
  // is not returned.
  cerr::Result<std::optional<Connection>> load() override {
    const std::lock_guard lock(mutex_);
    ++loads_;
    if (failure_) return cerr::Error("cause").context(*failure_);
    return connection_;
  }
  // The attempt is logged as "clear" before the failure check, so events() also shows refused
  // clears; a refused clear keeps both the connection and any failure.
  cerr::Status<> clear() override {
    const std::lock_guard lock(mutex_);
    events_.push_back("clear");
    if (fail_clear_) return cerr::Error("Permission denied").context("remove /state/connection.json");
    connection_.reset();
    failure_.reset();
    return cerr::Unit{};
  }
  void fail_clear(bool fail) {
    const std::lock_guard lock(mutex_);
    fail_clear_ = fail;
  }
  // The next loads fail as a record that does not parse, whose org_id can still be read.
  void unparsable(std::optional<std::string> org_id) {
    const std::lock_guard lock(mutex_);
    failure_ = "parse /state/connection.json";
    // The salvage stays stored after set() or a successful clear(), but salvage() hides it until a
    // failure is set again.
    salvage_ = Salvage{true, std::move(org_id)};
  }
  Salvage salvage() override {
    const std::lock_guard lock(mutex_);
    // A default Salvage is returned whenever no failure is set, so a record that loads fine never
    // offers one.
    return failure_ ? salvage_ : Salvage{};
  }
  std::vector<std::string> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  int loads() {
    const std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  std::mutex mutex_;
  std::optional<Connection> connection_;
  std::optional<std::string> failure_;
  Salvage salvage_;
  bool fail_clear_ = false;
  std::vector<std::string> events_;
  int loads_ = 0;
};

// Keychain held as a map from org id to secret, with switches that make every load or every
// removal fail.
class FakeKeychain final : public ports::Keychain {
 public:
  void put(const std::string& org_id, const std::string& secret) {
    const std::lock_guard lock(mutex_);
    items_[org_id] = secret;
  }
  void fail_loads(bool fail) {
    const std::lock_guard lock(mutex_);
    fail_loads_ = fail;
  }
  void fail_removals(bool fail) {
    const std::lock_guard lock(mutex_);
    fail_removals_ = fail;
  }
  // An org with no item is a success holding no secret, not an error; fail_loads() makes every
  // load fail whatever is stored.
  cerr::Result<std::optional<std::string>> load(std::string_view org_id) override {
    const std::lock_guard lock(mutex_);
    if (fail_loads_) return cerr::Error("locked").context("read Collector Credential from OS keychain");
    const auto it = items_.find(std::string(org_id));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Every attempt is recorded in removed(), refused ones included; removing an org that has no
  // item succeeds.
  cerr::Status<> remove(std::string_view org_id) override {
    const std::lock_guard lock(mutex_);
    removed_.emplace_back(org_id);
    if (fail_removals_) return cerr::Error("denied").context("remove Collector Credential from OS keychain");
    items_.erase(std::string(org_id));
    return cerr::Unit{};
  }
  std::vector<std::string> removed() {
    const std::lock_guard lock(mutex_);
    return removed_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
  std::vector<std::string> removed_;
  bool fail_loads_ = false;
  bool fail_removals_ = false;
};

class FakeSources final : public ports::Sources {
 public:
  void set(std::uint64_t claude, std::uint64_t codex) {
    const std::lock_guard lock(mutex_);
    claude_ = claude;
    codex_ = codex;
  }
  // Returns the two counts last given to set() for the first two sources and a fixed 1 for the
  // third, and records each home it is asked about.
  std::vector<collector_embedder::sources::DetectedSource> detect(const fs::path& home) override {
    using collector_contracts::enums::AgentSource;
    const std::lock_guard lock(mutex_);
    homes_.push_back(home);
    return {{AgentSource::Claude, claude_}, {AgentSource::Codex, codex_}, {AgentSource::Cursor, 1}};
  }
  std::vector<fs::path> homes() {
    const std::lock_guard lock(mutex_);
    return homes_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t claude_ = 0;
  std::uint64_t codex_ = 0;
  std::vector<fs::path> homes_;
};

// Runs each task at once on the posting thread; or drops them unrun.
class InlineTasks final : public ports::TaskRunner {
 public:
  explicit InlineTasks(bool drop = false) : drop_(drop) {}
  // The task runs inside post(), so whatever it does is finished before post() returns; in drop
  // mode the task is only counted, and posted() counts both kinds.
  void post(std::function<void()> task) override {
    ++posted_;
    if (!drop_) task();
  }
  int posted() const { return posted_; }

 private:
  bool drop_;
  int posted_ = 0;
};

// Records what it was asked to open; fails when told to.
class FakeOpener final : public ports::Opener {
 public:
  // The target is recorded before the failure check, so opened() also lists refused attempts.
  cerr::Status<> open(std::string_view target) override {
    const std::lock_guard lock(mutex_);
    opened_.emplace_back(target);
    if (fail_) return cerr::Error("No such file or directory").context("start xdg-open");
    return cerr::Unit{};
  }
  void fail(bool fail) {
    const std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  std::vector<std::string> opened() {
    const std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

// Counts window shows and keeps each requested exit code in order; both are public so tests read
// them directly.
class FakeShell final : public ports::Shell {
 public:
  void show_main_window() override { shows_++; }
  void request_exit(int code) override { exits_.push_back(code); }
  std::atomic<int> shows_{0};
  std::vector<int> exits_;
};

// Answers each cycle from `behaviour` (a clean, empty report by default) and records
// the requests.
class FakeCycleDriver final : public ports::CycleDriver {
 public:
  using Behaviour = std::function<cerr::Result<collector_embedder::sync::CycleReport>(
      const collector_embedder::sync::SyncRequest&)>;

  void set(Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
  }
  // The request is recorded and the behaviour copied under the lock, but the behaviour runs
  // without it, so a behaviour may block while a test still calls set(), requests() or finished().
  cerr::Result<collector_embedder::sync::CycleReport> run(
      const collector_embedder::sync::SyncRequest& request) override {
    Behaviour behaviour;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
      behaviour = behaviour_;
    }
    // With no behaviour set, each cycle succeeds with a default CycleReport.
    auto result = behaviour ? behaviour(request) : collector_embedder::sync::CycleReport{};
    {
      const std::lock_guard lock(mutex_);
      // finished_ grows only after the behaviour returns, and waiters are woken then, so
      // wait_finished(n) means n runs have completed while requests() already lists runs still in
      // progress.
      ++finished_;
    }
    changed_.notify_all();
    return result;
  }
  std::vector<collector_embedder::sync::SyncRequest> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  // Returns false if fewer than `count` runs have finished when `timeout` passes.
  bool wait_finished(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
  }
  std::size_t finished() {
    const std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Behaviour behaviour_;
  std::vector<collector_embedder::sync::SyncRequest> requests_;
  std::size_t finished_ = 0;
};

class FakeSignIn final : public ports::SignIn {
 public:
  using Behaviour = std::function<cerr::Result<Connection>(const std::string&, const std::string&)>;
  void set(Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    behaviour_ = std::move(behaviour);
  }
  // The call is recorded and waiters woken before the behaviour runs, so wait_calls() can return
  // while a sign-in is still in progress; set() must come before run(), as an empty behaviour
  // cannot be called.
  cerr::Result<Connection> run(const std::string& site, const std::string& ingest) override {
    Behaviour behaviour;
    {
      const std::lock_guard lock(mutex_);
      calls_.emplace_back(site, ingest);
      behaviour = behaviour_;
    }
    changed_.notify_all();
    return behaviour(site, ingest);
  }
  std::vector<std::pair<std::string, std::string>> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Behaviour behaviour_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Time that moves only when a test moves it. A waiter polls, so a move is seen within
// a millisecond and no wake-up can be missed.
class FakeClock final : public ports::Clock {
 public:
  static constexpr std::int64_t kStartUnixMs = 1'750'000'000'000;

  TimePoint now() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  // The fixed start plus the fake time elapsed, in whole milliseconds: after advance(1500ms),
  // unix_ms() is kStartUnixMs + 1500.
  std::int64_t unix_ms() override {
    const std::lock_guard lock(mutex_);
    return kStartUnixMs + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint()).count();
  }
  void wait_until(vantrel_platform::locking::Lock& lock, std::condition_variable& cv,
                  TimePoint deadline) override {
    {
      const std::lock_guard guard(mutex_);
      if (now_ >= deadline) return;
      sleeping_until_ = deadline;
    }
    sleepers_.notify_all();
    lock.wait_for(cv, 1ms);
    const std::lock_guard guard(mutex_);
    sleeping_until_.reset();
  }
  // A sleeper sees the new time on its next poll, within about a millisecond.
  void advance(std::chrono::nanoseconds by) {
    const std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Waits until a thread sleeps for `deadline` (measured from the clock's start).
  bool wait_for_sleep_until(std::chrono::nanoseconds deadline, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The deadline must match exactly: a thread waiting until TimePoint() + 30s is seen only by
    // wait_for_sleep_until(30s). Each poll republishes the deadline and notifies, so the sleeper
    // is found even though it clears the deadline between polls.
    return sleepers_.wait_for(lock, timeout, [&] { return sleeping_until_ == TimePoint() + deadline; });
  }
  [[nodiscard]] std::chrono::nanoseconds elapsed() {
    const std::lock_guard lock(mutex_);
    return now_ - TimePoint();
  }

 private:
  std::mutex mutex_;
  std::condition_variable sleepers_;
  // Starts at the TimePoint epoch, so elapsed() is the sum of all advance() calls.
  TimePoint now_{};
  std::optional<TimePoint> sleeping_until_;
};

// Coin results in order; `fallback` once they run out.
class ScriptedRandom final : public ports::Random {
 public:
  explicit ScriptedRandom(std::deque<bool> results = {}, bool fallback = false)
      : results_(std::move(results)), fallback_(fallback) {}
  // Replaces whatever is left of the script; the fallback stays as constructed.
  void script(std::deque<bool> results) {
    const std::lock_guard lock(mutex_);
    results_ = std::move(results);
  }
  // Every flip counts in flips(), including those answered by the fallback after the script runs
  // out.
  bool coin() override {
    const std::lock_guard lock(mutex_);
    ++flips_;
    if (results_.empty()) return fallback_;
    const bool result = results_.front();
    results_.pop_front();
    return result;
  }
  int flips() {
    const std::lock_guard lock(mutex_);
    return flips_;
  }

 private:
  std::mutex mutex_;
  std::deque<bool> results_;
  bool fallback_;
  int flips_ = 0;
};

// One written log line, read back.
struct LoggedLine {
  std::string level;
  std::string target;
  std::optional<std::string> message;
  std::map<std::string, std::string> fields;  // texts as they are, other values as JSON
  std::string raw;
};

// Installs a pipeline whose lines a test can read, with a ring; removes it at the end.
class LogCapture {
 public:
  // Builds a pipeline with the given filter, the optional microsecond clock, this capture's ring
  // and an observer that keeps each written line; the ring handed over shares its entries with
  // ring_, so ring() shows what the pipeline recorded.
  explicit LogCapture(const char* filter = "trace", std::function<std::int64_t()> now_micros = {}) {
    logging::PipelineParts parts;
    parts.filter = *logging::Filter::parse(filter);
    parts.now_micros = std::move(now_micros);
    parts.ring = ring_;
    parts.observer = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    logging::install(std::move(parts));
  }
  // Uninstalling in the destructor ends the capture with the test's scope; copying is deleted
  // because the observer holds `this`.
  ~LogCapture() { logging::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines are copied under the lock and parsed afterwards, so threads that log are not held up by
  // parsing; a line that is not JSON fails the test and is left out.
  std::vector<LoggedLine> lines() {
    std::vector<std::string> raw;
    {
      const std::lock_guard lock(mutex_);
      raw = lines_;
    }
    std::vector<LoggedLine> out;
    collector_contracts::json::Parser parser;
    for (const auto& line : raw) {
      namespace json = collector_contracts::json;
      const auto value = parser.parse(line);
      if (!value) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      LoggedLine logged;
      logged.raw = line;
      logged.level = std::string(json::text(json::get(*value, "level")).value_or(""));
      logged.target = std::string(json::text(json::get(*value, "target")).value_or(""));
      if (const auto* fields = json::object(json::get(*value, "fields"))) {
        for (const auto& [key, field] : *fields) {
          // The message field moves out of `fields` into `message`; other strings stay as they
          // are, integers and booleans become their text, and any other value becomes "?".
          if (key == "message") {
            logged.message = std::string(json::text(&field).value_or(""));
            continue;
          }
          std::string& logged_field = logged.fields[std::string(key)];
          if (const auto* s = field.if_string()) {
            logged_field = std::string(*s);
          } else if (const auto* i = field.if_int()) {
            logged_field = std::to_string(*i);
          } else if (const auto* b = field.if_bool()) {
            logged_field = *b ? "true" : "false";
          } else {
            logged_field = "?";
          }
        }
      }
      out.push_back(std::move(logged));
    }
    return out;
  }
  // The messages written, in order, as "LEVEL message".
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // A line without a message gives "LEVEL " with the trailing space, as in "ERROR ".
    for (const auto& line : lines()) out.push_back(line.level + " " + line.message.value_or(""));
    return out;
  }
  // Returns the first line whose message equals `message`; lines without a message never match.
  std::optional<LoggedLine> find(std::string_view message) {
    for (auto& line : lines()) {
      if (line.message == message) return line;
    }
    return std::nullopt;
  }
  [[nodiscard]] const logging::ErrorRing& ring() const { return ring_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  logging::ErrorRing ring_;
};

}  // namespace vantrel_desktop::testing
