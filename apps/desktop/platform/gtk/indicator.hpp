// The tray indicator: an AppIndicator (StatusNotifierItem + dbusmenu) with a GtkMenu built
// from the core's menu rows. Main thread only, apart from the sink it hands out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel_desktop/menu.hpp"

namespace vantrel_desktop::gtk {

inline constexpr std::string_view kIndicatorTitle = "Vantrel Desktop";

class Indicator {
 public:
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Builds the menu (labels taken literally, no mnemonics, every row shown). A click
  // calls `on_event` with the row's id. Returns null with `error` set when a widget
  // cannot be made.
  static std::unique_ptr<Indicator> create(std::span<const menu::Row> rows,
                                           std::function<void(const std::string&)> on_event,
                                           std::string& error);

  // Puts the indicator with the menu in the tray, the PNG written into a fresh 0700
  // directory below $XDG_RUNTIME_DIR (or the temporary directory). False with `error`
  // set when the icon cannot be written or the indicator cannot be made.
  bool show(std::span<const unsigned char> png, std::string& error);

  // Row operations by row index (separators count). Each returns false for a row that
  // does not exist or is of another kind. Setting the check mark never reports a click.
  bool set_text(size_t row, std::string_view text);
  bool set_checked(size_t row, bool checked);
  bool set_enabled(size_t row, bool enabled);

  // The core's operations on its six handled rows, from any thread: each runs on the main
  // loop and is waited for; it fails when the loop does not run it within `timeout`. The
  // indicator must outlive the sink's use.
  std::shared_ptr<menu::MenuHandles> sink(std::chrono::milliseconds timeout);

  // The directory the icon was written to (removed with the indicator).
  const std::string& icon_dir() const { return icon_dir_; }

  struct Row;  // one widget and its id; the widget-to-id table, since ids repeat

 private:
  Indicator() = default;
  std::vector<std::unique_ptr<Row>> rows_;
  std::vector<std::pair<menu::Handle, size_t>> handles_;  // row index of each handled row
  std::function<void(const std::string&)> on_event_;
  void* menu_ = nullptr;       // GtkMenu*
  void* indicator_ = nullptr;  // AppIndicator*
  std::string icon_dir_;
  std::string icon_path_;
};

}  // namespace vantrel_desktop::gtk
