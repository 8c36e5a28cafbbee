// The core's window-command dispatcher behind the adapter's port: the call's origin as the
// core compares it, and the core's one-shot answer carried to the adapter's reply (an
// error as its plain text). Toolkit-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ports.hpp"
#include "vantrel_desktop/commands.hpp"

namespace vantrel_desktop::gtk {

// The origin the core's dispatcher accepts: the application's own page.
std::string own_page_origin();

class CoreDispatcher final : public CommandDispatcher {
 public:
  // Answers nothing (every name is unknown) until the core's dispatcher, built with
  // own_page_origin(), is attached: the window exists before the core's objects do.
  void attach(commands::Dispatcher dispatcher) { dispatcher_.emplace(std::move(dispatcher)); }

  bool dispatch(std::string_view name, std::string_view args_json, const CallOrigin& origin,
                Reply reply) override;

 private:
  std::optional<commands::Dispatcher> dispatcher_;
};

}  // namespace vantrel_desktop::gtk
