/*
 * Tests the logging pipeline: the exact JSON line format, timestamps and day file names, the
 * VANTREL_LOG filter, the ring of recent warnings and errors, the bridge that forwards library
 * records under a per-target rate bound, the daily file writer and init(). Most tests install a
 * LogCapture and read back the written lines and ring entries. The file tests drive
 * DailyFileWriter with a clock lambda in microseconds and read the files it leaves in a TempDir,
 * including entries planted where a day's file would go.
 */
#include "vantrel_desktop/logging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "fakes.hpp"

namespace vantrel_desktop::logging {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// 2025-03-07T14:05:09.123456Z
constexpr std::int64_t kMarch7 = 1'741'356'309'123'456;
// Microseconds in a UTC day: kMarch7 / kMicrosPerDay is the day index, and multiplying back gives
// that day's midnight.
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// format_line appends one line for `event` at `at` microseconds since the epoch.
std::string line_of(const Event& event, std::int64_t at = kMarch7) {
  std::string out;
  format_line(out, event, at);
  return out;
}

// Keys come as timestamp, level, fields, target, with no spaces and a final newline; the message
// sits inside fields.
TEST(LogLine, KeysInOrderWithoutWhiteSpace) {
  EXPECT_EQ(
      line_of(Event{Level::Warn, kTargetEngine, "sync skipped: not connected", nullptr, 0}),
      R"({"timestamp":"2025-03-07T14:05:09.123456Z","level":"WARN","fields":{"message":"sync skipped: not connected"},"target":"vantrel_desktop_lib::engine"})"
      "\n");
}

TEST(LogLine, FieldKindsAndEscapes) {
  const Field fields[] = {
      {"error", "say \"no\"\n\x01\\"},
      {"advanced", 3U},
      {"delta", -4},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"enabled", true},
      {"ratio", 1.5},
      {"nan", std::nan("")},
      {"bytes", std::string_view("a\xFF", 2)},
  };
  EXPECT_EQ(
      line_of(Event{Level::Error, "lib", std::nullopt, fields, std::size(fields)}, 0),
      R"({"timestamp":"1970-01-01T00:00:00.000000Z","level":"ERROR","fields":{"error":"say \"no\"\n\u0001\\","advanced":3,"delta":-4,"big":18446744073709551615,"enabled":true,"ratio":1.5,"nan":null,"bytes":"a�"},"target":"lib"})"
      "\n");
}

TEST(LogLine, TimestampsAndDayFileNames) {
  EXPECT_EQ(format_timestamp(kMarch7), "2025-03-07T14:05:09.123456Z");
  // Negative times round down to the previous second, not toward zero: -1 is the last microsecond
  // of 1969.
  EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59.999999Z");
  // A day file name is the base name, a dot and the UTC date.
  EXPECT_EQ(day_file_name("vantrel-desktop.log", kMarch7), "vantrel-desktop.log.2025-03-07");
  EXPECT_EQ(day_file_name("p", 0), "p.1970-01-01");
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* value;  // VANTREL_LOG; nullptr: unset
    Level level;
    std::string_view target;
    bool enabled;
  };
  // Unset means info everywhere; level names ignore case; target=level covers that target and the
  // targets below it and overrides the default there, so engine=off silences even errors on the
  // engine while the tray keeps info; a bare target enables every level for that target alone;
  // empty directives are skipped.
  const Case cases[] = {
      {nullptr, Level::Info, kTargetEngine, true},
      {nullptr, Level::Debug, kTargetEngine, false},
      {"warn", Level::Info, kTargetEngine, false},
      {"warn", Level::Warn, kTargetEngine, true},
      {"error", Level::Warn, kTargetEngine, false},
      {"error", Level::Error, "hyper", true},
      {"WARN", Level::Warn, "x", true},
      {"warn,vantrel_desktop_lib=debug", Level::Debug, kTargetEngine, true},
      {"warn,vantrel_desktop_lib=debug", Level::Trace, kTargetEngine, false},
      {"warn,vantrel_desktop_lib=debug", Level::Info, "reqwest", false},
      {"warn,vantrel_desktop_lib=debug", Level::Warn, "reqwest", true},
      {"vantrel_desktop_lib::engine=off,info", Level::Error, kTargetEngine, false},
      {"vantrel_desktop_lib::engine=off,info", Level::Info, kTargetTray, true},
      {"vantrel_desktop_lib", Level::Trace, kTargetTray, true},
      {"vantrel_desktop_lib", Level::Error, "other", false},
      {"debug,,", Level::Debug, "x", true},
      {"4", Level::Debug, "x", true},
      {"off", Level::Error, "x", false},
      // The empty value is set: no directive, nothing enabled.
      {"", Level::Error, kTargetEngine, false},
      // A malformed directive anywhere falls back to "info" as a whole.
      {"debug,vantrel_desktop_lib=loud", Level::Debug, kTargetEngine, false},
      {"debug,vantrel_desktop_lib=loud", Level::Info, kTargetEngine, true},
      {"=debug", Level::Info, "x", true},
      {"a b=debug", Level::Debug, "a b", false},
      {"debug,x[", Level::Debug, "x", false},
      {"\xFF", Level::Info, "x", true},
      {"\xFF", Level::Debug, "x", false},
  };
  for (const auto& c : cases) {
    const Filter filter = Filter::from_env_value(c.value);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << (c.value ? c.value : "(unset)") << " " << level_name(c.level) << " " << c.target;
  }
  // max_level is the highest level any directive enables, or none when nothing is enabled:
  // "warn,gtk=debug" gives Debug.
  EXPECT_EQ(Filter::from_env_value(nullptr).max_level(), Level::Info);
  EXPECT_EQ(Filter::from_env_value("warn,gtk=debug").max_level(), Level::Debug);
  EXPECT_EQ(Filter::from_env_value("").max_level(), std::nullopt);
  // parse reports a malformed directive as no filter; from_env_value turns the same case into the
  // info fallback.
  EXPECT_FALSE(Filter::parse("x=verbose").has_value());
  // A complete bracketed span selector is accepted, unlike the unclosed "x[" above.
  EXPECT_TRUE(Filter::parse("x[span{a=1}]=debug").has_value());
}

TEST(ErrorRing, KeepsTheLast32AndAnswersTenNewestFirst) {
  const ErrorRing ring;
  // Forty pushes, odd numbers as WARN and even as ERROR; only the last 32, events 9 to 40, are
  // kept.
  for (int i = 1; i <= 40; ++i) ring.push({i % 2 ? "WARN" : "ERROR", "event " + std::to_string(i)});
  EXPECT_EQ(ring.size(), 32U);
  // recent(n) answers newest first, at most n entries and at most what is held, so the oldest kept
  // entry, event 9, comes last.
  const auto all = ring.recent(100);
  ASSERT_EQ(all.size(), 32U);
  EXPECT_EQ(all.back().message, "event 9");
  // The default answers ten entries: events 40 down to 31, and 40 is even, so ERROR.
  const auto answered = ring.recent();
  ASSERT_EQ(answered.size(), 10U);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(answered[i].message, "event " + std::to_string(40 - i));
  EXPECT_EQ(answered[0].level, "ERROR");
  ring.clear();
  EXPECT_TRUE(ring.recent().empty());
}

TEST(ErrorRingLayer, RecordsWarningsAndErrorsOnly) {
  LogCapture capture("info");
  warn(kTargetEngine, "sync skipped: not connected");
  emit(Level::Error, kTargetTray, std::nullopt, {{"error", "boom"}});
  warn(kTargetEngine, "");
  info(kTargetEngine, "sync cycle finished");
  debug(kTargetEngine, "filtered out");
  // Only the WARN and ERROR events reach the ring, newest first; an event with no message is
  // recorded under its target, while an empty message stays empty.
  const auto ring = capture.ring().recent();
  ASSERT_EQ(ring.size(), 3U);
  EXPECT_EQ(ring[2], (state::RecentError{"WARN", "sync skipped: not connected"}));
  EXPECT_EQ(ring[1], (state::RecentError{"ERROR", "vantrel_desktop_lib::tray"}));
  EXPECT_EQ(ring[0], (state::RecentError{"WARN", ""}));
  // In the written lines the message-less error shows as "ERROR ", and the debug event is filtered
  // out.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"WARN sync skipped: not connected", "ERROR ",
                                                          "WARN ", "INFO sync cycle finished"}));
}

TEST(ErrorRingLayer, FilteredEventsAreNeitherWrittenNorRecorded) {
  // A warning below the error filter is dropped before both the written line and the ring.
  LogCapture capture("error");
  warn(kTargetEngine, "sync skipped: not connected");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(capture.ring().recent().empty());
}

TEST(LogBridge, LibraryRecordsPassTheSameFilter) {
  // Library records pass the same filter as the app's own: Gtk is admitted at debug but not at
  // trace, GLib stays at the warn default, and the Gtk directive does not cover GLib-GObject.
  LogCapture capture("warn,Gtk=debug");
  forward_record(Level::Debug, "Gtk", "widget realized");
  forward_record(Level::Debug, "GLib", "too chatty");
  forward_record(Level::Trace, "Gtk", "beyond the bridge");
  forward_record(Level::Warn, "GLib-GObject", "invalid cast");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"DEBUG widget realized", "WARN invalid cast"}));
  // The library's own target is kept on the line, and its warning reaches the ring.
  EXPECT_EQ(capture.lines()[1].target, "GLib-GObject");
  EXPECT_EQ(capture.ring().recent()[0].message, "invalid cast");
}

TEST(LogBridge, EachTargetPassesAFewRecordsAMinuteThenCountsTheRest) {
  std::int64_t now = kMarch7;
  // The capture's clock reads `now`, so each step sets the time of the record it forwards.
  LogCapture capture("trace", [&] { return now; });
  constexpr std::int64_t kSecond = 1'000'000;
  struct Step {
    std::int64_t at;  // after kMarch7
    Level level;
    const char* target;
    const char* message;
  };
  // Each target may pass five records per 60-second window opened by its first record: one to five
  // pass, while six, seven and eight are left out and Gtk keeps its own count. Nine, the first
  // record at or after the window's end, comes after a summary at ERROR, the most severe level
  // left out, with left_out 3.
  const Step steps[] = {
      // Under the bound: the window opens with the first record.
      {0, Level::Warn, "LIBDBUSMENU-GLIB", "one"},
      {0, Level::Warn, "LIBDBUSMENU-GLIB", "two"},
      {0, Level::Info, "LIBDBUSMENU-GLIB", "three"},
      {kSecond, Level::Warn, "LIBDBUSMENU-GLIB", "four"},
      {kSecond, Level::Warn, "LIBDBUSMENU-GLIB", "five"},
      // Over it: left out, while another target keeps its own bound.
      {kSecond, Level::Info, "LIBDBUSMENU-GLIB", "six"},
      {2 * kSecond, Level::Error, "LIBDBUSMENU-GLIB", "seven"},
      {2 * kSecond, Level::Warn, "Gtk", "other target"},
      {60 * kSecond - 1, Level::Warn, "LIBDBUSMENU-GLIB", "eight"},
      // The next window: the count of the last one first, at the most severe level left out.
      {60 * kSecond, Level::Info, "LIBDBUSMENU-GLIB", "nine"},
      // A window that ends with nothing left out reports nothing.
      {200 * kSecond, Level::Warn, "Gtk", "later"},
      // A clock set back opens a new window as well.
      {300 * kSecond, Level::Info, "LIBDBUSMENU-GLIB", "ten"},
      {300 * kSecond, Level::Info, "LIBDBUSMENU-GLIB", "eleven"},
      {300 * kSecond, Level::Info, "LIBDBUSMENU-GLIB", "twelve"},
      {300 * kSecond, Level::Info, "LIBDBUSMENU-GLIB", "thirteen"},
      {300 * kSecond, Level::Info, "LIBDBUSMENU-GLIB", "fourteen"},
      {300 * kSecond, Level::Info, "LIBDBUSMENU-GLIB", "fifteen"},
      {100 * kSecond, Level::Info, "LIBDBUSMENU-GLIB", "sixteen"},
  };
  for (const Step& step : steps) {
    now = kMarch7 + step.at;
    forward_record(step.level, step.target, step.message);
  }
  // At 300s ten to fourteen pass and fifteen is left out; sixteen at 100s lies before that
  // window's start, so a new window opens behind an INFO summary with left_out 1. No summary comes
  // at 200s or for the window that held only nine.
  const std::string left_out = "ERROR " + std::string(kBridgeLeftOut);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"WARN one", "WARN two", "INFO three", "WARN four", "WARN five",
                                      "WARN other target", left_out, "INFO nine", "WARN later", "INFO ten",
                                      "INFO eleven", "INFO twelve", "INFO thirteen", "INFO fourteen",
                                      "INFO " + std::string(kBridgeLeftOut), "INFO sixteen"}));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 16U);
  EXPECT_EQ(lines[6].target, "LIBDBUSMENU-GLIB");
  // lines[6] and lines[14] are the two summaries, written under the target whose records were left
  // out.
  EXPECT_EQ(lines[6].fields.at("left_out"), "3");
  EXPECT_EQ(lines[14].fields.at("left_out"), "1");
}

TEST(LogBridge, ALongMessageIsCut) {
  LogCapture capture("info");
  const std::string whole(kBridgeMessageChars, 'x');
  std::string longer;
  // kBridgeMessageChars counts characters: a message of that many passes whole, while one more
  // two-byte character is cut to kBridgeMessageChars characters, that is 2 * kBridgeMessageChars
  // bytes, plus an ellipsis.
  for (std::size_t i = 0; i <= kBridgeMessageChars; ++i) longer += "\u00e9";
  forward_record(Level::Warn, "one", whole);
  forward_record(Level::Warn, "two", longer);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].message, whole);
  EXPECT_EQ(lines[1].message, longer.substr(0, 2 * kBridgeMessageChars) + "\u2026");
}

TEST(DailyFileWriter, MovesToTheNewDayAtMidnightUtc) {
  const TempDir dir;
  // 14:05:09 minus 14 hours plus 9 gives 09:05:09.123456 on the same day.
  std::atomic<std::int64_t> now{kMarch7 - 14 * 3'600'000'000LL + 9 * 3'600'000'000LL};  // 09:05 UTC
  auto writer = DailyFileWriter::open(dir.path(), "app.log", [&] { return now.load(); });
  ASSERT_TRUE(writer.ok());
  const auto day1 = dir.path() / "app.log.2025-03-07";
  EXPECT_TRUE(std::filesystem::exists(day1));  // opened at once, before any line
  (*writer)->write("one\n");
  now = (kMarch7 / kMicrosPerDay + 1) * kMicrosPerDay - 1;  // 23:59:59.999999
  (*writer)->write("two\n");
  now = (kMarch7 / kMicrosPerDay + 1) * kMicrosPerDay;  // 00:00 the next day
  (*writer)->write("three\n");
  now = (kMarch7 / kMicrosPerDay + 3) * kMicrosPerDay + 5;  // two days later, the 9th skipped
  (*writer)->write("four\n");
  // The last microsecond still belongs to the 7th and midnight starts the 8th; the jump of two
  // days opens only the 10th, so no file is made for a day with no line.
  EXPECT_EQ(read_file(day1), "one\ntwo\n");
  EXPECT_EQ(read_file(dir.path() / "app.log.2025-03-08"), "three\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.log.2025-03-09"));
  EXPECT_EQ(read_file(dir.path() / "app.log.2025-03-10"), "four\n");
}

TEST(DailyFileWriter, ReopeningTheSameDayAppends) {
  const TempDir dir;
  const auto clock = [] { return kMarch7; };
  {
    auto first = DailyFileWriter::open(dir.path(), "app.log", clock);
    ASSERT_TRUE(first.ok());
    (*first)->write("earlier\n");
  }
  auto second = DailyFileWriter::open(dir.path(), "app.log", clock);
  ASSERT_TRUE(second.ok());
  (*second)->write("later\n");
  // Opening a day file that already exists appends instead of truncating.
  EXPECT_EQ(read_file(dir.path() / "app.log.2025-03-07"), "earlier\nlater\n");
}

// What may stand at a day's file name instead of a file of ours: each is refused, none
// blocks, and no link is followed.
struct Planted {
  std::string name;
  std::function<void(const TempDir&, const std::filesystem::path&)> plant;
  // The expected display() of the refused open; the stderr case checks it with the os error suffix
  // cut off.
  std::string error;
  bool reader = false;  // the FIFO has a reader, so opening it for writing would not block
};

std::vector<Planted> planted_entries() {
  // Without a reader the open fails with the error of a non-blocking write open of a FIFO that has
  // no reader, instead of blocking; with a reader it opens and is refused as not regular. Both
  // links give the same loop error whether or not their target exists.
  return {
      {"fifo", [](const TempDir&, const std::filesystem::path& path) { testing::make_fifo(path); },
       "No such device or address (os error 6)"},
      {"fifo with a reader",
       [](const TempDir&, const std::filesystem::path& path) { testing::make_fifo(path); },
       "not a regular file", true},
      {"dangling link",
       [](const TempDir& dir, const std::filesystem::path& path) {
         std::filesystem::create_symlink(dir.path() / "target", path);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"link to a regular file",
       [](const TempDir& dir, const std::filesystem::path& path) {
         testing::write_file(dir.path() / "target", "keep\n");
         std::filesystem::create_symlink(dir.path() / "target", path);
       },
       "Too many levels of symbolic links (os error 40)"},
  };
}

// The target of the links stays as the case made it: missing, or holding "keep\n".
void expect_untouched(const Planted& c, const TempDir& dir) {
  // The FIFO cases have no link target to check.
  if (c.name == "dangling link") {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
  } else if (c.name == "link to a regular file") {
    EXPECT_EQ(read_file(dir.path() / "target"), "keep\n");
  }
}

TEST(DailyFileWriter, OpensOnlyARegularFileOfItsOwn) {
  // A lambda per row, so that a failed ASSERT ends its row only.
  const auto check = [&](const Planted& c) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::filesystem::create_directory(dir.path() / "logs");
    const auto path = dir.path() / "logs" / "app.log.2025-03-07";
    c.plant(dir, path);
    // The reader is opened before the writer tries, so the FIFO case with a reader gets past the
    // open and reaches the regular-file check.
    const vantrel_platform::fd::UniqueFd reader(c.reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1);
    // Kept optional because the result is built inside the lambda that returns_without_blocking
    // runs.
    std::optional<collector_contracts::error::Result<std::shared_ptr<DailyFileWriter>, error::IoError>>
        writer;
    // A blocking open fails this row here instead of hanging the whole test.
    ASSERT_TRUE(testing::returns_without_blocking(path, [&] {
      writer.emplace(DailyFileWriter::open(dir.path() / "logs", "app.log", [] { return kMarch7; }));
    }));
    ASSERT_FALSE(writer->ok());
    EXPECT_EQ(writer->error().display(), c.error);
    expect_untouched(c, dir);
  };
  for (const auto& c : planted_entries()) check(c);
}

// At the day switch the same entries are refused with one line on standard error, and
// the lines go on to the file in use.
TEST(DailyFileWriter, TheNewDaysFileIsOpenedAsSafely) {
  // A lambda per row, so that a failed ASSERT ends its row only.
  const auto check = [&](const Planted& c) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::filesystem::create_directory(dir.path() / "logs");
    std::atomic<std::int64_t> now{kMarch7};
    auto writer = DailyFileWriter::open(dir.path() / "logs", "app.log", [&] { return now.load(); });
    ASSERT_TRUE(writer.ok());
    const auto next = dir.path() / "logs" / "app.log.2025-03-08";
    c.plant(dir, next);
    const vantrel_platform::fd::UniqueFd reader(c.reader ? ::open(next.c_str(), O_RDONLY | O_NONBLOCK) : -1);
    // Moving past midnight makes the next write try the planted entry.
    now = kMarch7 + kMicrosPerDay;
    ::testing::internal::CaptureStderr();
    const bool in_time =
        testing::returns_without_blocking(next, [&] { (*writer)->write("after midnight\n"); });
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(in_time);
    // Cuts the " (os error N)" suffix; a reason without one, such as "not a regular file", stays
    // whole because find gives npos and substr then takes everything.
    const std::string reason = c.error.substr(0, c.error.find(" (os error"));  // the system's text alone
    EXPECT_EQ(printed, "failed to open log file " + next.string() + ": " + reason + "\n");
    // The refused switch keeps the 7th's file in use, so the line written after midnight lands
    // there.
    EXPECT_EQ(read_file(dir.path() / "logs" / "app.log.2025-03-07"), "after midnight\n");
    expect_untouched(c, dir);
  };
  for (const auto& c : planted_entries()) check(c);
}

// A refused file of the start day costs the file only: one line on standard error, and
// the ring still records.
TEST(LoggingInit, AFifoForTodaysFileDoesNotStopTheStart) {
  const TempDir dir;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.path().string());
  env.unset("VANTREL_LOG");
  const auto logs = dir.path() / "dev.vantrel.desktop" / "logs";
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Today's name comes from the real clock, the one init() writes by.
  const auto today = logs / day_file_name("vantrel-desktop.log", now);
  testing::make_fifo(today);
  std::optional<ErrorRing> ring;
  ::testing::internal::CaptureStderr();
  const bool in_time = testing::returns_without_blocking(today, [&] { ring = init("dev.vantrel.desktop"); });
  const std::string printed = ::testing::internal::GetCapturedStderr();
  if (!in_time) uninstall();  // lines would go to a FIFO nobody reads
  ASSERT_TRUE(in_time);
  // At start the message names the logs directory and keeps the os error suffix, unlike the
  // message at a day switch.
  EXPECT_EQ(printed,
            "failed to open the log file in " + logs.string() + ": No such device or address (os error 6)\n");
  warn(kTargetEngine, "sync skipped: not connected");
  uninstall();
  // The ring records even though the file could not be opened.
  ASSERT_EQ(ring->recent().size(), 1U);
  EXPECT_EQ(ring->recent()[0].message, "sync skipped: not connected");
}

// Long lines from many threads land whole, none cut into another.
TEST(DailyFileWriterThreads, LinesFromManyThreadsStayWhole) {
  const TempDir dir;
  auto writer = DailyFileWriter::open(dir.path(), "app.log", [] { return kMarch7; });
  ASSERT_TRUE(writer.ok());
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Six threads each write 200 lines of 20,000 copies of their own letter; lines cut into one
      // another would show a wrong length or mixed letters.
      const std::string line = std::string(20000, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) (*writer)->write(line);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string content = read_file(dir.path() / "app.log.2025-03-07");
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < content.size(); ++count) {
    const std::size_t end = content.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(end - pos, 20000U);
    // The first character that differs from the line's first must be its newline, so the whole
    // line is one thread's letter.
    ASSERT_EQ(content.find_first_not_of(content[pos], pos), end);
    pos = end + 1;
  }
  // 1200 lines in all, so none was lost.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST(LoggingInit, CreatesTheLogsDirectoryAndTodaysFile) {
  const TempDir dir;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.path().string());
  env.unset("VANTREL_LOG");
  // init() creates <XDG_DATA_HOME>/<app id>/logs and today's empty file before anything is logged;
  // with VANTREL_LOG unset the filter is info, so the debug line below is not written.
  const ErrorRing ring = init("dev.vantrel.desktop");
  const auto logs = dir.path() / "dev.vantrel.desktop" / "logs";
  const auto std_now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const auto today = logs / day_file_name("vantrel-desktop.log", std_now);
  ASSERT_TRUE(std::filesystem::exists(today));
  EXPECT_EQ(read_file(today), "");
  warn(kTargetEngine, "sync skipped: not connected");
  debug(kTargetEngine, "not at info");
  // A second start on the same day appends.
  const ErrorRing again = init("dev.vantrel.desktop");
  info(kTargetLib, "started again");
  uninstall();
  const std::string content = read_file(today);
  EXPECT_NE(content.find(R"("level":"WARN","fields":{"message":"sync skipped: not connected"})"),
            std::string::npos);
  EXPECT_EQ(content.find("not at info"), std::string::npos);
  EXPECT_NE(content.find("started again"), std::string::npos);
  EXPECT_EQ(ring.recent().size(), 1U);
  // Each init() returns a new ring: the first holds the warning logged before the second start,
  // and the second holds nothing because info is not recorded.
  EXPECT_TRUE(again.recent().empty());
}

TEST(LoggingInit, WithoutALogsDirectoryTheRingStillRecords) {
  const TempDir dir;
  testing::write_file(dir.path() / "file", "");
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir.path() / "file").string());  // below a plain file: cannot be made
  env.unset("VANTREL_LOG");
  ::testing::internal::CaptureStderr();
  const ErrorRing ring = init("dev.vantrel.desktop");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // No data directory can be made below a plain file: init() reports this on standard error and
  // goes on without a file.
  EXPECT_EQ(printed, "failed to resolve logs dir: Not a directory (os error 20)\n");
  warn(kTargetEngine, "sync skipped: not connected");
  uninstall();
  // The ring still records without a log file.
  ASSERT_EQ(ring.recent().size(), 1U);
  EXPECT_EQ(ring.recent()[0].message, "sync skipped: not connected");
}

}  // namespace
}  // namespace vantrel_desktop::logging
