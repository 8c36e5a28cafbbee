/*
 * Tests the tray menu's fixed layout and how the menu follows the app state. rows() gives the
 * static row table. refresh::view turns an AppState into row texts, a check mark and an enabled
 * flag, and refresh::apply writes these through a MenuHandles sink, one pass per state.
 * RecordingSink implements MenuHandles by logging each call, counting a new pass at each status
 * text and optionally blocking or failing. The thread tests drive refresh::run_loop and
 * refresh::run from an AppStateBus subscription and end them by destroying the bus. The last tests
 * check that the embedded tray icon decodes to 256x256 RGBA and that wrong bytes or sizes fail
 * with a prefixed message.
 */
#include "vantrel_desktop/menu.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>

#include "fakes.hpp"
#include "vantrel_desktop/tray_icon.hpp"

namespace vantrel_desktop::menu {
namespace {

using state::AppState;
using state::AppStateBus;
using state::SyncStatus;
using updater::UpdateStatus;
namespace cerr = collector_contracts::error;

// Pins all sixteen entries: twelve items, the check item included, and four separators. The Handle
// is how refresh::apply addresses a row later; rows without one keep their text.
TEST(MenuRows, TwelveRowsAndFourSeparatorsInOrder) {
  struct Expected {
    RowKind kind;
    std::string_view id;
    std::string_view text;
    std::optional<Handle> handle;
  };
  // Several rows share the id "open_window" (the status row and both count rows), so ids are not
  // unique and only the handle tells those rows apart.
  const Expected expected[] = {
      {RowKind::Item, "open_window", "\xE2\x97\x8B Not connected", Handle::Status},
      {RowKind::Separator, "", "", std::nullopt},
      {RowKind::Item, "open_window", "Claude Code \xC2\xB7 \xE2\x80\x94", Handle::Claude},
      {RowKind::Item, "open_window", "Codex \xC2\xB7 \xE2\x80\x94", Handle::Codex},
      {RowKind::Separator, "", "", std::nullopt},
      {RowKind::Item, "open_window", "Open Vantrel\xE2\x80\xA6", std::nullopt},
      {RowKind::Item, "action_reconnect", "Reconnect\xE2\x80\xA6", std::nullopt},
      {RowKind::Item, "action_sync", "Sync now", std::nullopt},
      {RowKind::Item, "action_pause", "Pause syncing", Handle::Pause},
      {RowKind::Separator, "", "", std::nullopt},
      {RowKind::CheckItem, "toggle_autostart", "Start at login", Handle::Autostart},
      {RowKind::Item, "open_dashboard", "Open dashboard", std::nullopt},
      {RowKind::Item, "open_logs", "Open logs", std::nullopt},
      {RowKind::Item, "action_update", "Update to latest", Handle::Update},
      {RowKind::Separator, "", "", std::nullopt},
      {RowKind::Item, "quit", "Quit Vantrel Desktop", std::nullopt},
  };
  const auto all = rows();
  // An ASSERT and not an EXPECT, so the loop never indexes past the end of expected when the sizes
  // differ.
  ASSERT_EQ(all.size(), std::size(expected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].kind, expected[i].kind);
    EXPECT_EQ(all[i].id, expected[i].id);
    EXPECT_EQ(all[i].text, expected[i].text);
    EXPECT_EQ(all[i].handle, expected[i].handle);
    EXPECT_EQ(all[i].checked, all[i].kind == RowKind::CheckItem);  // "Start at login" starts checked
  }
}

// Without an org id the status reads "Not connected" whatever the sync, but the pause row still
// follows sync. With an org id, paused keeps the first cases' leading marker, while watching and
// syncing get the other one.
TEST(MenuApply, EveryRowForEveryStatus) {
  struct Case {
    std::optional<std::string> org_id;
    SyncStatus sync;
    std::string status;
    std::string pause;
    std::string spoken;  // the status row's accessible name: no glyph to read out by name
  };
  // An error leaves "Pause syncing": only a paused sync flips the pause row to "Start syncing".
  const Case cases[] = {
      {std::nullopt, SyncStatus::syncing(), "\u25CB Not connected", "Pause syncing", "Not connected"},
      {std::nullopt, SyncStatus::paused(), "\u25CB Not connected", "Start syncing", "Not connected"},
      {"org-1", SyncStatus::paused(), "\u25CB Connected \u00B7 paused", "Start syncing",
       "Connected \u00B7 paused"},
      {"org-1", SyncStatus::watching(), "\u25CF Connected \u00B7 watching", "Pause syncing",
       "Connected \u00B7 watching"},
      {"org-1", SyncStatus::syncing(), "\u25CF Syncing\u2026", "Pause syncing", "Syncing\u2026"},
      {"org-1", SyncStatus::error("no credential - sign in again"),
       "\u26A0 Error \u00B7 no credential - sign in again", "Pause syncing",
       "Error \u00B7 no credential - sign in again"},
      // Only the leading glyph goes: the message is the service's own text.
      {"org-1", SyncStatus::error("\u26A0 \u25CF"), "\u26A0 Error \u00B7 \u26A0 \u25CF", "Pause syncing",
       "Error \u00B7 \u26A0 \u25CF"},
  };
  for (const auto& c : cases) {
    AppState state;
    state.org_id = c.org_id;
    state.sync = c.sync;
    // view works from the state alone, with no sink, so the texts can be checked without a menu.
    const auto v = refresh::view(state);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.pause, c.pause);
    // accessible_name drops only the leading status glyph and its space, so a glyph inside the
    // error message is still spoken.
    EXPECT_EQ(accessible_name(v.status), c.spoken);
    EXPECT_EQ(accessible_name(v.pause), c.pause);
  }
  EXPECT_EQ(std::string("\u26A0"), "\xE2\x9A\xA0");  // without a variation selector
}

// The other rows' texts have no status glyph, and are read as they are written.
TEST(MenuRows, AccessibleNamesOfTheOtherRowsAreTheirTexts) {
  for (const Row& row : rows()) {
    // The status row is skipped because its static text starts with a glyph and so would be
    // shortened.
    if (row.handle == Handle::Status) continue;
    EXPECT_EQ(accessible_name(row.text), row.text);
  }
  // A glyph alone, with no space after it, or one not at the start, is left as it is. Only a
  // leading glyph followed by a space is removed.
  for (const std::string_view text : {"\u25CF", "\u25CFSyncing", "Syncing \u25CF"}) {
    EXPECT_EQ(accessible_name(text), text);
  }
}

TEST(MenuApply, CountsAndCheckMark) {
  AppState state;
  // 4294967295 is the largest uint32_t, so the count must print in full, with no wrap-around or
  // digit grouping.
  const std::pair<std::uint32_t, std::string> counts[] = {{0, "0"}, {1, "1"}, {4294967295U, "4294967295"}};
  for (const auto& [count, digits] : counts) {
    state.claude_code_files = count;
    state.codex_files = count;
    EXPECT_EQ(refresh::view(state).claude, "Claude Code \u00B7 " + digits + " files");
    EXPECT_EQ(refresh::view(state).codex, "Codex \u00B7 " + digits + " files");
  }
  // A default AppState has autostart off, so view unchecks the row even though rows() builds it
  // checked.
  EXPECT_FALSE(refresh::view(state).autostart);
  state.autostart = true;
  EXPECT_TRUE(refresh::view(state).autostart);
}

// Only checking and installing disable the row. Idle, up to date and failed stay clickable, and
// failed offers Retry.
TEST(MenuApply, EveryUpdateStatus) {
  const std::tuple<UpdateStatus, std::string, bool> cases[] = {
      {UpdateStatus::idle(), "Update to latest", true},
      {UpdateStatus::checking(), "Checking for updates\u2026", false},
      {UpdateStatus::installing("0.2.0"), "Installing 0.2.0\u2026", false},
      {UpdateStatus::up_to_date("0.2.0"), "Up to date \u00B7 0.2.0", true},
      {UpdateStatus::failed(), "Update failed \u00B7 Retry", true},
  };
  for (const auto& [update, text, enabled] : cases) {
    AppState state;
    state.update = update;
    EXPECT_EQ(refresh::view(state).update, text);
    EXPECT_EQ(refresh::view(state).update_enabled, enabled);
  }
}

// Records every item operation; optionally blocks a pass until released, or fails.
class RecordingSink final : public MenuHandles {
 public:
  // apply writes the status row first, so its text marks the start of a pass. on_pass runs before
  // that operation is recorded.
  cerr::Status<> set_text(Handle row, std::string_view text) override {
    if (row == Handle::Status) begin_pass();
    return record("text " + std::to_string(static_cast<int>(row)) + " " + std::string(text));
  }
  cerr::Status<> set_checked(Handle, bool checked) override {
    return record(std::string("checked ") + (checked ? "on" : "off"));
  }
  cerr::Status<> set_enabled(Handle, bool enabled) override {
    return record(std::string("enabled ") + (enabled ? "on" : "off"));
  }

  // on_pass runs on the refresh thread outside mutex_, so it can block without stalling
  // operations() or passes() on the test thread.
  std::function<void(int pass)> on_pass;  // runs at the first operation of each pass
  bool fail = false;

  std::vector<std::string> operations() {
    const std::lock_guard lock(mutex_);
    return operations_;
  }
  int passes() {
    const std::lock_guard lock(mutex_);
    return passes_;
  }
  // Handle::Status is logged as 0. The 7-character "text 0 " prefix is cut off to leave just the
  // status text.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& op : operations()) {
      if (op.rfind("text 0 ", 0) == 0) out.push_back(op.substr(7));
    }
    return out;
  }

 private:
  // The counter is bumped under the lock, but the callback is called after the lock is released,
  // so a blocking callback never holds mutex_.
  void begin_pass() {
    int pass = 0;
    {
      const std::lock_guard lock(mutex_);
      pass = ++passes_;
    }
    if (on_pass) on_pass(pass);
  }
  // The operation is logged even when fail is set, so a failing sink still shows every call that
  // apply made.
  cerr::Status<> record(std::string op) {
    const std::lock_guard lock(mutex_);
    operations_.push_back(std::move(op));
    if (fail) return cerr::Error("the menu is gone");
    return cerr::Unit{};
  }
  std::mutex mutex_;
  std::vector<std::string> operations_;
  int passes_ = 0;
};

// Every call fails, yet apply makes all seven. With an org id and the default sync, the status is
// "Connected · paused", and checking turns the update row's enabled flag off.
TEST(MenuApply, SevenOperationsAFailureSkipped) {
  RecordingSink sink;
  sink.fail = true;
  AppState state;
  state.org_id = "org-1";
  state.update = UpdateStatus::checking();
  refresh::apply(sink, state);
  EXPECT_EQ(
      sink.operations(),
      (std::vector<std::string>{"text 0 \u25CB Connected \u00B7 paused", "text 1 Claude Code \u00B7 0 files",
                                "text 2 Codex \u00B7 0 files", "text 3 Start syncing", "checked off",
                                "text 5 Checking for updates\u2026", "enabled off"}));
}

// Pass 1 shows the initial state. Setting org-0 starts pass 2, which blocks in on_pass. The three
// changes made meanwhile fold into a single pass 3 that shows only the last state, so org-1 and
// org-2 never reach the menu.
TEST(MenuRefreshThreads, ChangesDuringABlockedPassGiveExactlyOneMorePass) {
  std::optional<AppStateBus> bus(std::in_place);
  RecordingSink sink;
  std::mutex mutex;
  std::condition_variable cv;
  bool in_second_pass = false;
  bool released = false;
  sink.on_pass = [&](int pass) {
    if (pass != 2) return;
    std::unique_lock lock(mutex);
    in_second_pass = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  state::StateWatcher watcher = bus->subscribe();
  std::thread refresher([&] { refresh::run_loop(sink, watcher); });
  // Waits for the initial pass so the first modify cannot merge with it.
  ASSERT_TRUE(testing::eventually([&] { return sink.passes() == 1; }));
  bus->modify([](AppState& s) { s.org_id = "org-0"; });
  {
    std::unique_lock lock(mutex);
    // Bounded to 10 s so a missing second pass fails the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_second_pass; }));
  }
  for (const char* org : {"org-1", "org-2", "org-3"}) {
    bus->modify([&](AppState& s) {
      s.org_id = org;
      s.sync = SyncStatus::watching();
    });
  }
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::eventually([&] { return sink.passes() == 3; }));
  bus.reset();  // every handle gone: the refresh ends
  refresher.join();
  // Still 3 after the join: ending the bus adds no further pass.
  EXPECT_EQ(sink.passes(), 3);
  EXPECT_EQ(sink.statuses(),
            (std::vector<std::string>{"\u25CB Not connected", "\u25CB Connected \u00B7 paused",
                                      "\u25CF Connected \u00B7 watching"}));
}

TEST(MenuRefreshThreads, TheBusLockIsFreeWhileTheSinkWaits) {
  std::optional<AppStateBus> bus(std::in_place);
  RecordingSink sink;
  // As the main thread does when it changes the state while the refresh waits for it:
  // with the read lock still held this would never return.
  sink.on_pass = [&](int pass) {
    // The joined modify both proves the lock is free and makes pass 2.
    if (pass == 1) std::thread([&] { bus->modify([](AppState& s) { s.autostart = true; }); }).join();
  };
  testing::LogCapture logs;
  // The sink lives on the stack, so the shared_ptr gets a deleter that does nothing, and run never
  // frees it.
  auto thread = refresh::run(std::shared_ptr<MenuHandles>(&sink, [](MenuHandles*) {}), bus->subscribe());
  ASSERT_TRUE(testing::eventually([&] { return sink.passes() == 2; }));
  bus.reset();
  thread.join();
  // Each pass makes seven operations, so index 4 is pass 1's check mark and index 11 (7 + 4) is
  // pass 2's.
  EXPECT_EQ(sink.operations()[4], "checked off");
  EXPECT_EQ(sink.operations()[11], "checked on");
  EXPECT_TRUE(logs.lines().empty());  // the end is silent
}

TEST(TrayIcon, TheCompiledInImageDecodes) {
  const auto png = tray_icon::embedded_png();
  ASSERT_GT(png.size(), 8U);
  EXPECT_EQ(png[25], 4);  // colour type: greyscale with alpha
  const auto image = tray_icon::decode(png);
  ASSERT_TRUE(image.ok()) << image.error().display();
  EXPECT_EQ(image->width, 256U);
  EXPECT_EQ(image->height, 256U);
  ASSERT_EQ(image->rgba.size(), 256U * 256U * 4U);
  // Alpha of pixel (128, 128): (128 × 256 + 128) × 4 + 3 = 131587.
  EXPECT_EQ(image->rgba[(128 * 256 + 128) * 4 + 3], 255);  // the centre dot
  // Index 3 is the alpha of pixel (0, 0).
  EXPECT_EQ(image->rgba[3], 0);                            // a transparent corner
}

TEST(TrayIcon, BytesThatAreNoFittingImageFail) {
  // Nine plain ASCII bytes fail at decoding, and the message carries the "decode tray icon: "
  // prefix.
  const std::uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  const auto bad = tray_icon::decode(garbage);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display().rfind("decode tray icon: ", 0), 0U);
  // A valid PNG of another size.
  png_image small{};
  small.version = PNG_IMAGE_VERSION;
  small.width = 16;
  small.height = 16;
  small.format = PNG_FORMAT_GA;
  const std::vector<std::uint8_t> pixels(16 * 16 * 2, 0x80);
  png_alloc_size_t size = 0;
  // The first call has no buffer and only works out the needed size. The second writes the image,
  // and the resize trims to the bytes actually written.
  ASSERT_NE(png_image_write_to_memory(&small, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::vector<std::uint8_t> encoded(size);
  ASSERT_NE(png_image_write_to_memory(&small, encoded.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  encoded.resize(size);
  const auto wrong = tray_icon::decode(encoded);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(), "decode tray icon: expected 256x256 pixels, found 16x16");
}

}  // namespace
}  // namespace vantrel_desktop::menu
