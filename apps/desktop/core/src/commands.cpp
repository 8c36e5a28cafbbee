#include "vantrel_desktop/commands.hpp"

namespace vantrel_desktop::commands {

bool is_connected(ports::ConnectionRecord& record) {
  const auto loaded = record.load();
  return loaded.ok() && loaded->has_value();
}

}  // namespace vantrel_desktop::commands
