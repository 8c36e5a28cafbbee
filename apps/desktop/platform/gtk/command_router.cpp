#include "command_router.hpp"

#include "vantrel_desktop/context/capability.hpp"

namespace vantrel_desktop::gtk {

namespace cap = vantrel_desktop::context::capability;

void CommandRouter::route(std::string_view name, std::string_view args_json, const CallOrigin& origin,
                          const Reply& reply) {
  if (!origin.own_page) {
    reply.fail(std::string(kForeignPageError));
    return;
  }
  if (name.empty()) {
    reply.fail("malformed command call");
    return;
  }
  const std::string key(name);
  if (!cap::check(key, origin.window_label, cap::Origin::kLocal).allowed) {
    reply.fail(key + " not allowed by the window's capability");
    return;
  }
  if (key.starts_with("plugin:")) {
    // Of the granted shell commands the page needs only the event subscription. Events are
    // pushed to the page's own handlers, so listen only answers with an id.
    if (key == "plugin:event|listen") {
      reply.ok(std::to_string(next_listener_++));
    } else if (key == "plugin:event|unlisten") {
      reply.ok("null");
    } else {
      reply.fail(key + " is not available");
    }
    return;
  }
  if (!dispatcher_.dispatch(key, args_json, origin, reply)) reply.fail("command " + key + " not found");
}

}  // namespace vantrel_desktop::gtk
