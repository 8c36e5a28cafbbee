/*
 * Connects the shared update flow to the desktop shell. ShellUpdater passes itself into the
 * context twice. It acts as the status store, writing each status into app state through the bus,
 * and as the log, forwarding entries to the shell logger. Both public calls share `guard_`, so a
 * second call made while one is running fails at once.
 */
#include "vantrel_desktop/update/shell_updater.hpp"

#include <vector>

#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::update {

namespace cerr = collector_contracts::error;

ShellUpdater::ShellUpdater(UpdaterFacility& facility, state::AppStateBus bus, EventEmitter& events,
                           std::string running_version)
    : bus_(std::move(bus)), context_{facility, *this, events, *this, std::move(running_version)} {}

cerr::Result<std::string> ShellUpdater::update_to_latest() {
  auto outcome = update::update_to_latest(context_, guard_);
  // Only the failure's text is kept. On success, the outcome is returned as JSON.
  if (!outcome) return cerr::Error(std::move(outcome).error().text);
  return to_json(*outcome);
}

cerr::Status<std::string> ShellUpdater::install_latest() {
  auto result = update::install_latest(context_, guard_);
  // The installed version is dropped, so callers see only success or the failure text.
  if (!result) return std::move(result).error().text;
  return cerr::Unit{};
}

void ShellUpdater::store_update_status(const UpdateStatus& status) {
  bus_.modify([&](state::AppState& state) { state.update = status; });
}

void ShellUpdater::write(LogLevel level, std::string_view target, std::string_view message,
                         const LogFields& fields) {
  // Any level other than Info or Warn is logged as Error.
  const logging::Level shell_level = level == LogLevel::Info   ? logging::Level::Info
                                     : level == LogLevel::Warn ? logging::Level::Warn
                                                               : logging::Level::Error;
  std::vector<logging::Field> shell_fields;
  shell_fields.reserve(fields.size());
  for (const auto& [name, value] : fields) shell_fields.push_back({name, value});
  logging::emit(shell_level, target, message, shell_fields);
}

}  // namespace vantrel_desktop::update
