// Where the process's log events go: a level filter from VANTREL_LOG, one JSON object
// per line in a file of the current UTC day, and the ring of the last WARN and ERROR
// events that the window shows. Each event is formatted and written on the thread that
// emits it; nothing is queued, so nothing waits to be flushed at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/error.hpp"
#include "vantrel_desktop/state.hpp"

namespace vantrel_desktop::logging {

// In order of verbosity: a filter at a level enables it and everything above it.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// The shell's own event targets.
inline constexpr std::string_view kTargetLib = "vantrel_desktop_lib";
inline constexpr std::string_view kTargetEngine = "vantrel_desktop_lib::engine";
inline constexpr std::string_view kTargetConnector = "vantrel_desktop_lib::connector";
inline constexpr std::string_view kTargetTray = "vantrel_desktop_lib::tray";
inline constexpr std::string_view kTargetCommands = "vantrel_desktop_lib::commands";

// A named field's value: texts are written as JSON strings, the rest as JSON numbers
// and booleans (a float that is not finite as null).
class FieldValue {
 public:
  FieldValue(std::string_view text) : value_(text) {}                                    // NOLINT
  FieldValue(const std::string& text) : value_(std::string_view(text)) {}                // NOLINT
  FieldValue(const char* text) : value_(std::string_view(text)) {}                       // NOLINT
  FieldValue(bool flag) : value_(flag) {}                                                // NOLINT
  FieldValue(int number) : value_(static_cast<std::int64_t>(number)) {}                  // NOLINT
  FieldValue(long number) : value_(static_cast<std::int64_t>(number)) {}                 // NOLINT
  FieldValue(long long number) : value_(static_cast<std::int64_t>(number)) {}            // NOLINT
  FieldValue(unsigned number) : value_(static_cast<std::uint64_t>(number)) {}            // NOLINT
  FieldValue(unsigned long number) : value_(static_cast<std::uint64_t>(number)) {}       // NOLINT
  FieldValue(unsigned long long number) : value_(static_cast<std::uint64_t>(number)) {}  // NOLINT
  FieldValue(double number) : value_(number) {}                                          // NOLINT

  void write_json(std::string& out) const;

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool> value_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::optional<std::string_view> message;
  const Field* fields = nullptr;
  std::size_t field_count = 0;
};

// Which events are produced at all. Directives are separated by commas; each is a level
// ("warn"), a target prefix ("vantrel_desktop_lib", every level), or both
// ("vantrel_desktop_lib=debug"). The longest matching target prefix decides; an event
// no directive matches is off.
class Filter {
 public:
  // Nothing when any directive is malformed. The empty text gives a filter that
  // enables nothing.
  static std::optional<Filter> parse(std::string_view directives);
  // VANTREL_LOG's value (nullptr when unset); "info" when it is unset, not UTF-8 or
  // malformed anywhere.
  static Filter from_env_value(const char* value);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // The most verbose level enabled for any target; nothing when none is.
  [[nodiscard]] std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nothing: off
    bool span = false;           // limited to a span; this process has none
  };
  std::vector<Directive> directives_;
};

// "2025-03-07T14:05:09.123456Z" for microseconds since the Unix epoch.
std::string format_timestamp(std::int64_t unix_micros);
// One log line, newline included: "timestamp", "level", "fields" (the message first,
// then the named fields) and "target", in that order, without white space.
void format_line(std::string& out, const Event& event, std::int64_t unix_micros);
// "vantrel-desktop.log.2025-03-07": the prefix, ".", and the UTC date of the instant.
std::string day_file_name(std::string_view prefix, std::int64_t unix_micros);

// The ring of the last 32 WARN and ERROR events. A cheap handle: copies share one ring.
class ErrorRing {
 public:
  static constexpr std::size_t kCapacity = 32;
  static constexpr std::size_t kAnswered = 10;

  ErrorRing();
  // Drops the oldest entry when 32 are held, then appends.
  void push(state::RecentError entry) const;
  // Up to `limit` entries, newest first.
  [[nodiscard]] std::vector<state::RecentError> recent(std::size_t limit = kAnswered) const;
  void clear() const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Appends lines to the file of the current UTC day in a directory, each line in one
// `write` on a descriptor opened with O_APPEND; at the first line at or after 00:00 UTC
// it moves to the new day's file. A day's file is opened only as a regular file and
// without following a link, so a FIFO, a device or a link in its place is refused at
// once. Failures are reported on standard error.
class DailyFileWriter {
 public:
  using Clock = std::function<std::int64_t()>;  // microseconds since the Unix epoch

  // Opens (creating it when missing) the file of the day `now` reads; fails on anything
  // but a regular file at its name.
  static collector_contracts::error::Result<std::shared_ptr<DailyFileWriter>, error::IoError> open(
      std::filesystem::path dir, std::string prefix, Clock now);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  void write(std::string_view line);

  struct Impl;

 private:
  friend void install(struct PipelineParts parts);
  DailyFileWriter() = default;
  std::shared_ptr<Impl> impl_;
};

// A filter, then the file lines, then the ring; any part but the filter may be absent.
// `observer`, when set, receives each formatted line after the file (for tests).
struct PipelineParts {
  Filter filter = *Filter::parse("info");
  std::shared_ptr<DailyFileWriter> file;
  std::optional<ErrorRing> ring;
  std::function<void(std::string_view line)> observer;
  std::function<std::int64_t()> now_micros;  // the timestamp clock; the system's when empty
};

// Makes `parts` the process-wide pipeline for every thread, replacing any earlier one.
void install(PipelineParts parts);
// Removes the pipeline: events are discarded again.
void uninstall();
// Hands every written line to the system (lines are written as they come; this is for
// an exit that skips the usual clean-up).
void flush();

// The setup hook's first step: the logs directory of the application data directory
// named by `identifier`, a file of today in it, the filter from VANTREL_LOG and a new
// ring, installed process-wide. Never fails: a problem is printed on standard error and
// what can be installed is ("failed to resolve logs dir: ..." leaves the filter and the
// ring working without a file). Returns the ring.
ErrorRing init(std::string_view identifier);

// Whether an event of this level and target would be produced.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// Emits one event through the installed pipeline.
void emit(Level level, std::string_view target, std::optional<std::string_view> message,
          std::span<const Field> fields);
inline void emit(Level level, std::string_view target, std::optional<std::string_view> message,
                 std::initializer_list<Field> fields = {}) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}

// How much of one library the bridge writes: a library that logs in a loop, or a peer on
// the bus that makes it log, must not fill the disk. In each window of a target, opened by
// its first record, at most kBridgeRecordsPerWindow records pass; the ones left out are
// counted and reported in one line (kBridgeLeftOut, with the count as "left_out" and the
// most severe level among them) just before the target's next record after the window.
inline constexpr std::size_t kBridgeRecordsPerWindow = 5;
inline constexpr std::int64_t kBridgeWindowMicros = 60'000'000;
inline constexpr std::string_view kBridgeLeftOut = "library records left out";
// A longer message is cut to its first kBridgeMessageChars characters and "…".
inline constexpr std::size_t kBridgeMessageChars = 1024;

// The bridge for libraries that log through their own facility (the toolkit's messages,
// routed here by its adapter): a record passes when its level is within the most verbose
// level the filter enables anywhere, the filter enables it for `target` (the library's
// log domain), and the target is within its bound above.
void forward_record(Level level, std::string_view target, std::string_view message);

}  // namespace vantrel_desktop::logging
