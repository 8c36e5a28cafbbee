// Threads: every thread logs, and each event is formatted and written on the thread that
// emits it; the pipeline is replaced whole (an atomic pointer). The ring's mutex guards
// its entries, the bridge limiter's its windows; the daily file's lock is shared by the
// writers and held alone to replace the descriptor when the day changes. Each is taken
// alone, and no callback (a test's observer) runs under one, so nothing deadlocks.
#include "vantrel_desktop/logging.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

#include "collector_contracts/json.hpp"
#include "collector_contracts/text.hpp"
#include "collector_contracts/utf8.hpp"
#include "vantrel_desktop/app_dirs.hpp"
#include "vantrel_platform/fd.hpp"
#include "vantrel_platform/file.hpp"
#include "vantrel_platform/locking.hpp"

namespace vantrel_desktop::logging {

namespace cerr = collector_contracts::error;
using vantrel_platform::locking::Lock;
using vantrel_platform::locking::ReaderLock;
using vantrel_platform::locking::WriterLock;
namespace json = collector_contracts::json;
namespace utf8 = collector_contracts::utf8;

namespace {

// Microseconds per day, used to find UTC midnight boundaries for the daily file.
constexpr std::int64_t kDayMicros = 86'400'000'000;
constexpr std::string_view kFilePrefix = "vantrel-desktop.log";

std::int64_t system_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rounds toward negative infinity rather than toward zero, so times before the epoch land in the
// right second and day: floor_div(-1, 1'000'000) is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Uses the floored second. gmtime_r fills the caller's struct, so threads formatting at the same
// time share no buffer.
std::tm utc(std::int64_t unix_micros) {
  const std::time_t seconds = static_cast<std::time_t>(floor_div(unix_micros, 1'000'000));
  std::tm out{};
  gmtime_r(&seconds, &out);
  return out;
}

// Invalid UTF-8 is replaced lossily before escaping, so every written line stays valid JSON text.
void write_text(std::string& out, std::string_view text) {
  if (utf8::is_valid(text)) {
    json::write_string(out, text);
  } else {
    json::write_string(out, utf8::lossy(text));
  }
}

// Returns the level a word names, by a case-insensitive name or a digit from 1 to 5. "off" or "0"
// sets off and returns nullopt with ok still true. An unknown word sets ok to false. An empty word
// counts as error.
std::optional<Level> parse_level(std::string_view word, bool& off, bool& ok) {
  ok = true;
  off = false;
  const auto equals = [&](std::string_view name) {
    if (word.size() != name.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Lowercases ASCII letters only. The names compared against are already lowercase.
      const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
      if (c != name[i]) return false;
    }
    return true;
  };
  if (equals("off") || word == "0") {
    off = true;
    return std::nullopt;
  }
  if (equals("error") || word == "1" || word.empty()) return Level::Error;
  if (equals("warn") || word == "2") return Level::Warn;
  if (equals("info") || word == "3") return Level::Info;
  if (equals("debug") || word == "4") return Level::Debug;
  if (equals("trace") || word == "5") return Level::Trace;
  ok = false;
  return std::nullopt;
}

// Allows only ASCII letters, digits and the characters _ : - . in a target, and rejects an empty
// one.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == ':' || c == '-' || c == '.';
    if (!word) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enum's listed cases.
  return "INFO";
}

// Writes the held alternative as a JSON value. Text is escaped, integers become numbers,
// non-finite doubles become null because JSON has no NaN or infinity, and to_chars gives the
// shortest form that round-trips.
void FieldValue::write_json(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    write_text(out, *text);
  } else if (const auto* i = std::get_if<std::int64_t>(&value_)) {
    json::write_int(out, *i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value_)) {
    out += std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&value_)) {
    if (!std::isfinite(*d)) {
      out += "null";
      return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, *d);
    out.append(buffer, result.ptr);
  } else {
    json::write_bool(out, std::get<bool>(value_));
  }
}

// ---- filter

std::optional<Filter> Filter::parse(std::string_view directives) {
  // Parses comma-separated directives such as "info,net=debug,db=off". Empty pieces are skipped.
  // Any malformed piece makes the whole parse return nullopt, not a partial filter.
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const auto piece = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (piece.empty()) continue;
    Directive directive;
    auto target = piece;
    std::optional<std::string_view> level_word;
    // The '=' is searched for only after the last ']', so an '=' inside a span's fields, as in
    // "t[s{f=v}]=warn", is not taken as the level separator.
    const auto span_end = piece.rfind(']');
    const auto eq = piece.find('=', span_end == std::string_view::npos ? 0 : span_end);
    if (eq != std::string_view::npos) {
      target = piece.substr(0, eq);
      level_word = piece.substr(eq + 1);
      // A piece like "=warn", with a level but no target, rejects the filter.
      if (target.empty()) return std::nullopt;
    }
    // A span part, "target[span{field=value}]", limits a directive to that span.
    if (const auto open = target.find('['); open != std::string_view::npos) {
      // A '[' without a ']' closing the target rejects the whole filter.
      if (target.back() != ']') return std::nullopt;
      directive.span = true;
      target = target.substr(0, open);
    }
    bool off = false;
    bool ok = false;
    if (!level_word) {
      // A bare word is a level when it names one, else a target at every level.
      directive.level = parse_level(target, off, ok);
      // A bare level word becomes a directive with an empty target, which prefix-matches every
      // target. A bare "off" stores no level, which disables everything it matches.
      if (ok && !directive.span) {
        filter.directives_.push_back(std::move(directive));
        continue;
      }
      // For example, a bare "net" enables every level for targets under net.
      directive.level = Level::Trace;
    } else {
      directive.level = parse_level(*level_word, off, ok);
      // An explicit level must parse: "net=loud" rejects the filter, while "net=off" stores a
      // directive with no level.
      if (!ok) return std::nullopt;
    }
    if (!target.empty() && !valid_target(target)) return std::nullopt;
    directive.target = std::string(target);
    filter.directives_.push_back(std::move(directive));
  }
  return filter;
}

// Falls back to info when the variable is unset, is not UTF-8 or does not parse. parse("info")
// yields one directive and never fails, so the dereference holds.
Filter Filter::from_env_value(const char* value) {
  if (value != nullptr && utf8::is_valid(value)) {
    if (auto parsed = parse(value)) return *std::move(parsed);
  }
  return *parse("info");
}

// Picks the matching non-span directive with the longest target prefix. On equal lengths the later
// directive wins, because of the >=. Matching is a plain string prefix, so "net" also matches
// "network". With "info,net=debug", Debug on "net::tcp" picks net=debug and passes, while Debug on
// "db" picks the empty-target info and fails. Having no match, or matching a directive with no
// level, disables the event.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (directive.span) continue;
    if (target.substr(0, directive.target.size()) != directive.target) continue;
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best != nullptr && best->level && level <= *best->level;
}

// The most verbose level any directive allows, span directives included, or nullopt when all are
// off. install keeps it as the bridge's first cutoff.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> most;
  for (const auto& directive : directives_) {
    if (directive.level && (!most || *directive.level > *most)) most = directive.level;
  }
  return most;
}

// ---- line format

std::string format_timestamp(std::int64_t unix_micros) {
  const std::tm t = utc(unix_micros);
  // The sub-second part comes from the floored division, so it is never negative: one microsecond
  // before the epoch prints as 23:59:59.999999 of the previous day.
  const auto micros = static_cast<long>(unix_micros - floor_div(unix_micros, 1'000'000) * 1'000'000);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micros);
  return buffer;
}

// Appends the UTC day as .YYYY-MM-DD to the prefix, so each day gets its own file name.
std::string day_file_name(std::string_view prefix, std::int64_t unix_micros) {
  const std::tm t = utc(unix_micros);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, ".%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return std::string(prefix) + buffer;
}

// Builds one JSON object per line: the timestamp, the level, a fields object with the message
// first when there is one, and then the target, ending in a newline. Field names are escaped like
// values, and duplicate names are written as given.
void format_line(std::string& out, const Event& event, std::int64_t unix_micros) {
  out += "{\"timestamp\":\"";
  out += format_timestamp(unix_micros);
  out += "\",\"level\":\"";
  out += level_name(event.level);
  out += "\",\"fields\":{";
  bool first = true;
  if (event.message) {
    out += "\"message\":";
    write_text(out, *event.message);
    first = false;
  }
  for (std::size_t i = 0; i < event.field_count; ++i) {
    if (!first) out += ',';
    first = false;
    write_text(out, event.fields[i].name);
    out += ':';
    event.fields[i].value.write_json(out);
  }
  out += "},\"target\":";
  write_text(out, event.target);
  out += "}\n";
}

// ---- error ring

// The ring's calls take the lock here, where the analysis sees the mutex.
struct ErrorRing::Impl {
  void push(state::RecentError entry) VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    // Holds at most kCapacity entries by dropping the oldest before appending.
    if (entries.size() >= kCapacity) entries.pop_front();
    entries.push_back(std::move(entry));
  }

  std::vector<state::RecentError> recent(std::size_t limit) const VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    std::vector<state::RecentError> out;
    // Copies the entries newest first and stops at limit; a limit of 0 returns an empty list.
    for (auto it = entries.rbegin(); it != entries.rend() && out.size() < limit; ++it) out.push_back(*it);
    return out;
  }

  void clear() VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    entries.clear();
  }

  std::size_t size() const VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    return entries.size();
  }

  mutable vantrel_platform::locking::Mutex mutex;
  std::deque<state::RecentError> entries VANTREL_GUARDED_BY(mutex);  // oldest first
};

// Copies of an ErrorRing share one Impl, so the ring that init returns and the one inside the
// pipeline are the same store.
ErrorRing::ErrorRing() : impl_(std::make_shared<Impl>()) {}

void ErrorRing::push(state::RecentError entry) const { impl_->push(std::move(entry)); }

std::vector<state::RecentError> ErrorRing::recent(std::size_t limit) const { return impl_->recent(limit); }

void ErrorRing::clear() const { impl_->clear(); }

std::size_t ErrorRing::size() const { return impl_->size(); }

// ---- daily file

namespace {

// Only a regular file of our own: a FIFO put there would block the first thread that
// logs, and a link would have us create or write a file of its choosing.
vantrel_platform::file::Result<vantrel_platform::fd::UniqueFd> open_append(
    const std::filesystem::path& path) {
  // Mode 0644 applies only when the file is created.
  return vantrel_platform::file::open_regular_for_appending(path, 0644);
}

// Gives the start of the next UTC day. One microsecond before midnight gives that midnight, and
// exactly midnight gives the following one.
std::int64_t next_day_start(std::int64_t unix_micros) {
  return (floor_div(unix_micros, kDayMicros) + 1) * kDayMicros;
}

}  // namespace

// The file sink under the pipeline's logger: its payload is one finished line.
struct DailyFileWriter::Impl final : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  std::filesystem::path dir;
  std::string prefix;
  DailyFileWriter::Clock now;
  // Writers share it; the day switch takes it alone to replace the descriptor.
  vantrel_platform::locking::SharedMutex lock;
  vantrel_platform::fd::UniqueFd fd VANTREL_GUARDED_BY(lock);
  // The first instant that needs a new file. Writers read it without the lock as a cheap check
  // before asking for the exclusive lock.
  std::atomic<std::int64_t> switch_at{0};

  void switch_day(std::int64_t at) VANTREL_EXCLUDES(lock) {
    const WriterLock exclusive(lock);
    if (at < switch_at.load()) return;  // another thread switched meanwhile
    // The file is named for the day of at, not of switch_at, so after days without any write the
    // new file still matches the current day.
    const auto path = dir / day_file_name(prefix, at);
    // Counted as done even when the open fails: lines stay in the old file until the
    // next day's switch is tried.
    switch_at.store(next_day_start(at));
    auto next = open_append(path);
    if (!next.ok()) {
      std::fprintf(stderr, "failed to open log file %s: %s\n", path.c_str(), next.error().message.c_str());
      return;
    }
    fd = std::move(*next);
  }

  void write_line(std::string_view line) VANTREL_EXCLUDES(lock) {
    // The day check runs before the shared lock is taken, because switch_day takes the same lock
    // exclusively.
    if (const std::int64_t at = now(); at >= switch_at.load()) switch_day(at);
    const ReaderLock shared(lock);
    // With no descriptor the line is dropped.
    if (!fd) return;
    // One write per line, in the usual case: with O_APPEND the line lands whole at the
    // end of the file.
    if (!vantrel_platform::fd::write_all(fd.get(), line)) {
      std::fprintf(stderr, "failed to write log line: %s\n", std::strerror(errno));
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is the finished line from dispatch, newline included.
    write_line(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  // There is nothing to flush, because write_line hands each line straight to the descriptor.
  void flush_() override {}
};

cerr::Result<std::shared_ptr<DailyFileWriter>, error::IoError> DailyFileWriter::open(
    std::filesystem::path dir, std::string prefix, Clock now) {
  // Opens the current day's file up front, so a bad directory or permission fails here with an
  // IoError rather than on the first line. A null clock means the system clock.
  auto impl = std::make_shared<Impl>();
  impl->dir = std::move(dir);
  impl->prefix = std::move(prefix);
  impl->now = now ? std::move(now) : Clock(system_micros);
  const std::int64_t at = impl->now();
  auto file = open_append(impl->dir / day_file_name(impl->prefix, at));
  if (!file) return error::IoError::from_file(file.error());
  {
    const WriterLock exclusive(impl->lock);  // not shared yet: held for the analysis
    impl->fd = std::move(*file);
  }
  // Once the first file is open, the next switch happens at the following UTC midnight.
  impl->switch_at.store(next_day_start(at));
  std::shared_ptr<DailyFileWriter> writer(new DailyFileWriter());
  writer->impl_ = std::move(impl);
  return writer;
}

DailyFileWriter::~DailyFileWriter() = default;

void DailyFileWriter::write(std::string_view line) { impl_->write_line(line); }

// ---- pipeline

namespace {

// Hands each line to a test's observer.
class ObserverSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit ObserverSink(std::function<void(std::string_view)> observer) : observer_(std::move(observer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    observer_(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> observer_;
};

// The bridge's bound per target (see kBridgeRecordsPerWindow).
class BridgeLimiter {
 public:
  struct Verdict {
    bool pass = false;
    std::uint64_t left_out = 0;  // of the window just ended, to report before this record
    Level left_out_level = Level::Trace;
  };

  // Applies a fixed window per target. The first kBridgeRecordsPerWindow records in a window pass,
  // and the rest are only counted. The first record after a window ends carries that window's
  // count and worst level, so the count is logged before the record itself. With a bound of 3, for
  // example, records 4 and 5 are counted, and the next window's first record passes with left_out
  // 2. A count is reported only when that target logs again.
  Verdict admit(std::string_view target, Level level, std::int64_t now) VANTREL_EXCLUDES(mutex_) {
    const Lock lock(mutex_);
    auto found = windows_.find(target);
    if (found == windows_.end()) found = windows_.emplace(std::string(target), Window{now}).first;
    Window& window = found->second;
    Verdict verdict;
    // A clock set back opens a new window too, rather than holding the old one open.
    if (now < window.start || now - window.start >= kBridgeWindowMicros) {
      verdict.left_out = window.left_out;
      verdict.left_out_level = window.worst;
      window = Window{now};
    }
    if (window.passed < kBridgeRecordsPerWindow) {
      ++window.passed;
      verdict.pass = true;
    } else {
      ++window.left_out;
      // min keeps the most severe level, because more severe levels compare lower.
      window.worst = std::min(window.worst, level);
    }
    return verdict;
  }

 private:
  struct Window {
    std::int64_t start = 0;
    std::size_t passed = 0;
    std::uint64_t left_out = 0;
    Level worst = Level::Trace;  // the most severe level left out
  };
  vantrel_platform::locking::Mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_ VANTREL_GUARDED_BY(mutex_);
};

// An immutable snapshot. install builds a new one and swaps it in whole, so a thread that already
// loaded the old one finishes its event with it.
struct Pipeline {
  Filter filter;
  // nullopt when every directive is off, which makes forward_record drop everything.
  std::optional<Level> bridge_level;
  std::unique_ptr<BridgeLimiter> bridge_limiter = std::make_unique<BridgeLimiter>();
  std::shared_ptr<spdlog::logger> lines;  // nullptr when no file and no observer
  std::optional<ErrorRing> ring;
  std::function<std::int64_t()> now;
};

std::atomic<std::shared_ptr<const Pipeline>>& current() {
  // A function-local static gives one pipeline slot for the process, created on first use.
  static std::atomic<std::shared_ptr<const Pipeline>> pipeline;
  return pipeline;
}

void dispatch(const Pipeline& pipeline, const Event& event) {
  if (pipeline.lines) {
    // The thread_local buffer reuses its allocation across events on the same thread. The sinks
    // run inside log(), so the view passed to them stays valid.
    thread_local std::string buffer;
    buffer.clear();
    format_line(buffer, event, pipeline.now());
    // The spdlog level is fixed at info, because filtering is already done and the line carries
    // its own level. The logger's trace level lets it through.
    pipeline.lines->log(spdlog::level::info, spdlog::string_view_t(buffer.data(), buffer.size()));
  }
  // The ring tests the level before any other work.
  if (event.level > Level::Warn || !pipeline.ring) return;
  // Without a message, the target stands in as the ring's text.
  std::string message(event.message ? *event.message : event.target);
  pipeline.ring->push(state::RecentError{std::string(level_name(event.level)), std::move(message)});
}

}  // namespace

void install(PipelineParts parts) {
  auto pipeline = std::make_shared<Pipeline>();
  // Must be read before the filter is moved out below.
  pipeline->bridge_level = parts.filter.max_level();
  pipeline->filter = std::move(parts.filter);
  pipeline->ring = std::move(parts.ring);
  pipeline->now =
      parts.now_micros ? std::move(parts.now_micros) : std::function<std::int64_t()>(system_micros);
  std::vector<spdlog::sink_ptr> sinks;
  // The file sink is the DailyFileWriter's own Impl, so the writer and the logger write through
  // one descriptor and lock.
  if (parts.file) sinks.push_back(parts.file->impl_);
  if (parts.observer) sinks.push_back(std::make_shared<ObserverSink>(std::move(parts.observer)));
  if (!sinks.empty()) {
    pipeline->lines = std::make_shared<spdlog::logger>("vantrel", sinks.begin(), sinks.end());
    pipeline->lines->set_level(spdlog::level::trace);
    // spdlog reports a sink failure through this handler, so the failure goes to stderr rather
    // than to the caller.
    pipeline->lines->set_error_handler([](const std::string& message) {
      std::fprintf(stderr, "log pipeline error: %s\n", message.c_str());
    });
  }
  current().store(std::move(pipeline));
}

// Later calls see no pipeline and drop their events; calls that already loaded one finish with it.
void uninstall() { current().store(nullptr); }

void flush() {
  // The sinks here do nothing on flush, because their lines are already written.
  if (const auto pipeline = current().load(); pipeline != nullptr && pipeline->lines)
    pipeline->lines->flush();
}

// Takes the filter from VANTREL_LOG, falling back to info, and always installs a pipeline and
// returns its ring, even when no log file could be opened.
ErrorRing init(std::string_view identifier) {
  ErrorRing ring;
  PipelineParts parts;
  parts.filter = Filter::from_env_value(std::getenv("VANTREL_LOG"));
  parts.ring = ring;
  auto dir = app_dirs::logs_dir(identifier);
  if (!dir.ok()) {
    // The filter and the ring still work, so the window's recent errors show what went
    // wrong; only the file is missing.
    std::fprintf(stderr, "failed to resolve logs dir: %s\n", dir.error().display().c_str());
  } else if (auto file = DailyFileWriter::open(dir.value(), std::string(kFilePrefix), nullptr); !file.ok()) {
    std::fprintf(stderr, "failed to open the log file in %s: %s\n", dir.value().c_str(),
                 file.error().display().c_str());
  } else {
    parts.file = std::move(file).value();
  }
  install(std::move(parts));
  return ring;
}

bool enabled(Level level, std::string_view target) {
  const auto pipeline = current().load();
  return pipeline != nullptr && pipeline->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::optional<std::string_view> message,
          std::span<const Field> fields) {
  const auto pipeline = current().load();
  // The filter is checked before the event is built, so a disabled event costs only the pipeline
  // load and the lookup.
  if (pipeline == nullptr || !pipeline->filter.enabled(level, target)) return;
  dispatch(*pipeline, Event{level, target, message, fields.data(), fields.size()});
}

void forward_record(Level level, std::string_view target, std::string_view message) {
  const auto pipeline = current().load();
  // Bridged records pass three gates: the bridge_level cutoff, then the filter, then the
  // per-target limiter.
  if (pipeline == nullptr || !pipeline->bridge_level || level > *pipeline->bridge_level) return;
  if (!pipeline->filter.enabled(level, target)) return;
  const auto verdict = pipeline->bridge_limiter->admit(target, level, pipeline->now());
  // A pending count is logged as its own event at the most severe skipped level, even when this
  // record is itself held back.
  if (verdict.left_out > 0) {
    const Field count[] = {{"left_out", verdict.left_out}};
    dispatch(*pipeline, Event{verdict.left_out_level, target, kBridgeLeftOut, count, 1});
  }
  if (!verdict.pass) return;
  if (message.size() <= kBridgeMessageChars) {
    dispatch(*pipeline, Event{level, target, message, nullptr, 0});
    return;
  }
  // A message longer than kBridgeMessageChars is replaced by the library's quoted prefix of that
  // bound.
  const std::string cut = collector_contracts::text::quoted_prefix(message, kBridgeMessageChars);
  dispatch(*pipeline, Event{level, target, cut, nullptr, 0});
}

}  // namespace vantrel_desktop::logging
