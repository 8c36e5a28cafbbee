// Where the embedder's warnings go when a caller gave no place for them.
#pragma once

#include <functional>
#include <iostream>
#include <string_view>

namespace collector_embedder::internal {

// Gives `message` to `warn`; without one, writes it to standard error, so that no
// warning is dropped.
inline void tell(const std::function<void(std::string_view)>& warn, std::string_view message) {
  if (warn) {
    warn(message);
    return;
  }
  std::cerr << "warning: " << message << "\n";
}

}  // namespace collector_embedder::internal
