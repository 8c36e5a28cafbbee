// What the GTK adapter needs from the shell core, as small interfaces the core's real types
// plug into. The adapter only draws and forwards: every decision is the core's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel_desktop::gtk {

// Where a window command came from, as the adapter established it: the window's label and
// whether the calling page is the application's own (its custom scheme).
struct CallOrigin {
  std::string window_label;
  std::string page_url;
  bool own_page = false;
};

// The one-shot answer of a command: a JSON value on success, or the error text (a plain
// string, not JSON) on failure. May be called from any thread; the adapter carries the
// answer to the page on the main thread. Calling it more than once has no effect.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string payload)>;
  explicit Reply(Sink sink);
  void ok(std::string json_value) const;
  void fail(std::string error_text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The core's window-command dispatcher. Returns false when `name` is not one of its
// commands (nothing ran, `reply` untouched); the adapter then answers with its own
// not-found error. Otherwise it answers `reply` exactly once, now or later.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual bool dispatch(std::string_view name, std::string_view args_json, const CallOrigin& origin,
                        Reply reply) = 0;
};

// What the adapter calls back into the core. Each runs on the main thread.
struct ShellHooks {
  std::function<void(const std::string& menu_id)> on_menu_event;
  // GLib, GTK and WebKit log messages; `level` is "ERROR", "WARN", "INFO" or "DEBUG".
  std::function<void(std::string_view level, std::string_view domain, std::string_view message)> on_log;
  // A link the page asked to open outside the window (already checked against the
  // window's URL scope).
  std::function<void(const std::string& url)> open_url;
};

}  // namespace vantrel_desktop::gtk
