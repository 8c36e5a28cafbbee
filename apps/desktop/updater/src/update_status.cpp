/*
 * Renders an UpdateStatus as the JSON sent with status events, for example
 * {"status":"upToDate","version":"1.2.3"}.
 */
#include "vantrel_desktop/update/update_status.hpp"

#include "collector_contracts/json.hpp"

namespace vantrel_desktop::update {

std::string_view status_text(UpdateStatus::Kind kind) {
  switch (kind) {
    case UpdateStatus::Kind::Idle:
      return "idle";
    case UpdateStatus::Kind::Checking:
      return "checking";
    case UpdateStatus::Kind::Installing:
      return "installing";
    case UpdateStatus::Kind::UpToDate:
      return "upToDate";
    case UpdateStatus::Kind::Failed:
      return "failed";
  }
  // Reached only for a value outside the listed kinds, which is reported as "idle".
  return "idle";
}

std::string to_json(const UpdateStatus& status) {
  namespace json = collector_contracts::json;
  std::string out = "{\"status\":";
  json::write_string(out, status_text(status.kind()));
  // Only these two kinds carry a version, so the other kinds never call status.version().
  if (status.kind() == UpdateStatus::Kind::Installing || status.kind() == UpdateStatus::Kind::UpToDate) {
    out += ",\"version\":";
    json::write_string(out, status.version());
  }
  out += '}';
  return out;
}

}  // namespace vantrel_desktop::update
