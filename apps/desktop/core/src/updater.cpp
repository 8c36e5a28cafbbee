/*
 * Turns an UpdateStatus into a small JSON object whose "status" field is a camelCase name for the
 * kind. Only the Installing and UpToDate kinds also carry a "version" field.
 */
#include "vantrel_desktop/updater.hpp"

#include "collector_contracts/json.hpp"

namespace vantrel_desktop::updater {

std::string_view text(UpdateStatus::Kind kind) {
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
  // A value outside the listed enumerators falls back to "idle".
  return "idle";
}

std::string to_json(const UpdateStatus& status) {
  std::string out = "{\"status\":";
  collector_contracts::json::write_string(out, text(status.kind));
  // For example, installing("0.2.0") becomes {"status":"installing","version":"0.2.0"}.
  if (status.kind == UpdateStatus::Kind::Installing || status.kind == UpdateStatus::Kind::UpToDate) {
    out += ",\"version\":";
    collector_contracts::json::write_string(out, status.version);
  }
  out += '}';
  return out;
}

}  // namespace vantrel_desktop::updater
