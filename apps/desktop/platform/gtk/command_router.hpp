// The way of every call from the page to the native side, whatever carries it: the caller's
// page checked, the window's capability consulted, the event subscription served here, and
// the application's own commands handed to the core's dispatcher. Toolkit-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ports.hpp"

namespace vantrel_desktop::gtk {

inline constexpr std::string_view kForeignPageError =
    "command refused: the calling page is not the application's own";

class CommandRouter {
 public:
  explicit CommandRouter(CommandDispatcher& dispatcher) : dispatcher_(dispatcher) {}

  // Answers `reply` exactly once (now, or later through the dispatcher). Refused without
  // looking further: a page that is not the application's own, an empty name, a "plugin:"
  // command outside the capability. A name the dispatcher does not know gets
  // "command NAME not found".
  void route(std::string_view name, std::string_view args_json, const CallOrigin& origin, const Reply& reply);

 private:
  CommandDispatcher& dispatcher_;
  std::atomic<std::uint64_t> next_listener_{1};
};

}  // namespace vantrel_desktop::gtk
