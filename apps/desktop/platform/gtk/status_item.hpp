// The tray item: our own StatusNotifierItem on the session bus (id, title, tooltip, a
// symbolic icon by name with the template image as pixmaps) and its menu served through
// libdbusmenu-glib, built from the core's menu rows. Main thread only, apart from the sink
// it hands out.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel_desktop/menu.hpp"
#include "vantrel_desktop/tray_icon.hpp"

namespace vantrel_platform::file {
class HeldPrivateDirectory;
}  // namespace vantrel_platform::file

namespace vantrel_desktop::gtk {

inline constexpr std::string_view kItemTitle = "Vantrel Desktop";
// The themed icon the item names; hosts recolour a "-symbolic" icon to suit the panel.
inline constexpr std::string_view kIconName = "vantrel-tray-symbolic";
inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kMenuPath = "/MenuBar";

// The compiled-in symbolic icon (an SVG file).
std::string_view tray_symbolic_svg();

class StatusItem {
 public:
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Builds the menu (labels shown literally, every row shown and enabled, each with the
  // accessible name menu::accessible_name gives its label). A click calls `on_event` with
  // the row's id. Returns null with `error` set when an item cannot be made.
  static std::unique_ptr<StatusItem> create(std::span<const menu::Row> rows,
                                            std::function<void(const std::string&)> on_event,
                                            std::string& error);

  // Writes the symbolic icon into a fresh 0700 directory below $XDG_RUNTIME_DIR when no
  // other user can write there, else the temporary directory, else the first of
  // `fallbacks` (each made 0700 with its missing parents) where one can be made; that
  // directory is the theme path the item exports. Exports the item with `image` as its
  // pixmap and the menu on the session bus, and registers the item with the
  // StatusNotifierWatcher now and whenever the watcher's name gets a new owner. Without a
  // watcher the item stays exported, unregistered, until one appears. A host's
  // `Activate(x, y)` (a left click on a host that does not open the menu itself) pops the
  // menu up at x, y (at the pointer for 0, 0), built from the menu the item serves; where
  // no menu can be shown (no display, no grab) it calls `on_event` with menu::kOpenWindow,
  // as the "Open Vantrel…" row does. False with `error` set when no such directory can be
  // made (naming why, for each place tried), the icon cannot be written or the session bus
  // cannot be reached.
  bool show(const tray_icon::Image& image, std::string& error,
            const std::vector<std::filesystem::path>& fallbacks = {});

  // Row operations by row index (separators count). Each returns false for a row that
  // does not exist or is of another kind. Setting the check mark never reports a click;
  // setting the text sets the row's accessible name with it.
  bool set_text(size_t row, std::string_view text);
  bool set_checked(size_t row, bool checked);
  bool set_enabled(size_t row, bool enabled);

  // The core's operations on its six handled rows, from any thread: each runs on the main
  // loop and is waited for; it fails when the loop does not run it within `timeout`, or
  // once the item is gone. One the wait gave up on still runs when the loop comes to it,
  // unless the sink or the item is gone by then.
  std::shared_ptr<menu::MenuHandles> sink(std::chrono::milliseconds timeout);

  struct Row;    // one menu item and its id; the item-to-id table, since ids repeat
  struct Bus;    // the D-Bus side: connection, names, exported objects
  struct Popup;  // the menu as this process pops it up on Activate
 private:
  StatusItem() = default;
  void activate(int x, int y);
  // This item while it exists, for the sinks' queued changes; cleared when it goes.
  std::shared_ptr<StatusItem*> live_ = std::make_shared<StatusItem*>(this);
  std::vector<std::unique_ptr<Row>> rows_;
  std::vector<std::pair<menu::Handle, size_t>> handles_;  // row index of each handled row
  std::function<void(const std::string&)> on_event_;
  void* root_ = nullptr;  // DbusmenuMenuitem*
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Popup> popup_;  // made on the first Activate
  // The directory the icon was written to, removed with the item.
  std::unique_ptr<vantrel_platform::file::HeldPrivateDirectory> icon_dir_;
};

}  // namespace vantrel_desktop::gtk
