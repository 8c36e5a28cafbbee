// Threads: the system ports are process-wide and any thread may call them. Only the coin
// keeps state (its generator, under its mutex, taken alone); the others keep none.
#include "vantrel_desktop/ports.hpp"

#include <random>

#include "collector_contracts/json.hpp"
#include "collector_embedder/keychain.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_platform/file.hpp"

namespace vantrel_desktop::ports {

namespace connection = collector_embedder::connection;

namespace {

// Each call resolves the paths afresh; load and clear pass a resolve failure on as their error,
// while salvage treats it as nothing to salvage.
class SystemConnectionRecord final : public ConnectionRecord {
 public:
  cerr::Result<std::optional<Connection>> load() override {
    auto paths = connection::Paths::resolve();
    if (!paths.ok()) return std::move(paths).error();
    return paths->load_connection();
  }
  cerr::Status<> clear() override {
    auto paths = connection::Paths::resolve();
    if (!paths.ok()) return std::move(paths).error();
    return paths->clear_connection_only();
  }
  // Flags the record only when its bytes read but parse_connection rejects them, and then recovers
  // the org id from the raw JSON when it can. A file that is valid JSON with a text "org_id" of
  // "a1" but is rejected gives {true, "a1"}; bytes that are not JSON at all give {true, nullopt}.
  Salvage salvage() override {
    auto paths = connection::Paths::resolve();
    if (!paths.ok()) return {};
    // Read as load() reads it: what load() could not read is a read error, never a
    // record to remove.
    const auto bytes = vantrel_platform::file::read_regular_file(
        paths->connection_file(), vantrel_platform::file::ReadOptions{connection::kMaxConnectionBytes});
    // A read that yields no bytes, for whatever reason, and a record that parses both give an
    // empty Salvage, so neither is flagged.
    if (!bytes) return {};
    if (connection::parse_connection(*bytes).ok()) return {};
    Salvage out{true, std::nullopt};
    collector_contracts::json::Parser parser;
    if (const auto value = parser.parse(*bytes)) {
      if (const auto org =
              collector_contracts::json::text(collector_contracts::json::get(*value, "org_id"))) {
        out.org_id = std::string(*org);
      }
    }
    return out;
  }
};

class SystemKeychain final : public Keychain {
 public:
  cerr::Result<std::optional<std::string>> load(std::string_view org_id) override {
    return collector_embedder::keychain::load(org_id);
  }
  cerr::Status<> remove(std::string_view org_id) override {
    return collector_embedder::keychain::remove(org_id);
  }
};

class SystemSources final : public Sources {
 public:
  std::vector<collector_embedder::sources::DetectedSource> detect(
      const std::filesystem::path& home) override {
    return collector_embedder::sources::detect(home);
  }
};

class SystemCycleDriver final : public CycleDriver {
 public:
  cerr::Result<collector_embedder::sync::CycleReport> run(
      const collector_embedder::sync::SyncRequest& request) override {
    // The engine's warnings during the cycle go to the engine's log target; the braced second
    // argument is passed empty.
    return collector_embedder::sync::run_sync_cycle(
        request, {}, [](std::string_view message) { logging::warn(logging::kTargetEngine, message); });
  }
};

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  // Wall-clock milliseconds since the Unix epoch, unlike now(), which is monotonic and fit only
  // for deadlines; a clock set before the epoch yields 0 rather than a negative count.
  std::int64_t unix_ms() override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
  }
  // The caller must already hold lock; the deadline is on the same steady clock that now() reads.
  void wait_until(vantrel_platform::locking::Lock& lock, std::condition_variable& cv,
                  TimePoint deadline) override {
    lock.wait_until(cv, deadline);
  }
};

class SystemRandom final : public Random {
 public:
  bool coin() override VANTREL_EXCLUDES(mutex_) {
    const vantrel_platform::locking::Lock lock(mutex_);
    // The low bit of one Mersenne Twister draw, seeded once from std::random_device when the port
    // is first built; the lock keeps concurrent callers from racing on the engine.
    return (engine_() & 1U) != 0;
  }

 private:
  vantrel_platform::locking::Mutex mutex_;
  std::mt19937 engine_ VANTREL_GUARDED_BY(mutex_) = std::mt19937(std::random_device{}());
};

}  // namespace

// Each getter builds its port once, on its first call (function-local static initialisation is
// thread-safe), and returns that same instance to every caller for the rest of the process.
ConnectionRecord& system_connection_record() {
  static SystemConnectionRecord record;
  return record;
}
Keychain& system_keychain() {
  static SystemKeychain keychain;
  return keychain;
}
Sources& system_sources() {
  static SystemSources sources;
  return sources;
}
CycleDriver& system_cycle_driver() {
  static SystemCycleDriver driver;
  return driver;
}
Clock& system_clock() {
  static SystemClock clock;
  return clock;
}
Random& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace vantrel_desktop::ports
