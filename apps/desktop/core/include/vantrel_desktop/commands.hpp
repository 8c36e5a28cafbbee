// The answers the window's commands are built from.
#pragma once

#include "vantrel_desktop/ports.hpp"

namespace vantrel_desktop::commands {

// True when the state directory resolves and holds a connection record; false when no
// record is saved and when either step fails. Errors are dropped without a log line.
bool is_connected(ports::ConnectionRecord& record);

}  // namespace vantrel_desktop::commands
