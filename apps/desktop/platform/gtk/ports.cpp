/*
 * Makes a Reply answer at most once: copies share one State, and whichever of ok or fail first
 * sets its atomic flag hands the payload to the sink.
 */
#include "ports.hpp"

#include <atomic>

namespace vantrel_desktop::gtk {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::ok(std::string json_value) const {
  // The exchange returns the earlier value, so only the first call, from whatever thread, sees
  // false; every later ok or fail returns without reaching the sink.
  if (state_->answered.exchange(true)) return;
  state_->sink(true, std::move(json_value));
}

void Reply::fail(std::string error_text) const {
  if (state_->answered.exchange(true)) return;
  state_->sink(false, std::move(error_text));
}

}  // namespace vantrel_desktop::gtk
