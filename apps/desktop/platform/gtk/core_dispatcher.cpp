#include "core_dispatcher.hpp"

#include "collector_contracts/json.hpp"
#include "vantrel_desktop/context/context.hpp"

namespace vantrel_desktop::gtk {

namespace json = collector_contracts::json;

std::string own_page_origin() { return std::string(context::kScheme) + "://" + std::string(context::kHost); }

bool CoreDispatcher::dispatch(std::string_view name, std::string_view, const CallOrigin& origin,
                              Reply reply) {
  if (!dispatcher_) return false;
  // The router lets only the own page through; any other is named by its URL, which the
  // core then refuses as well.
  std::string from = origin.own_page ? own_page_origin() : origin.page_url;
  commands::Reply answer([reply](bool ok, std::string payload) {
    if (ok) return reply.ok(std::move(payload));
    // The core's error is one JSON string; the page is given its text.
    json::Parser parser;
    const auto value = parser.parse(payload);
    const auto text = value ? json::text(&*value) : std::nullopt;
    reply.fail(text ? std::string(*text) : payload);
  });
  return dispatcher_->dispatch(commands::Call{std::string(name), std::move(from), std::move(answer)});
}

}  // namespace vantrel_desktop::gtk
