// The self-update as the shell core's Updater port: its status kept in the application
// state, its events handed to the window, its log lines written through the shell's
// logging under the updater's target.
#pragma once

#include <string>

#include "vantrel_desktop/ports.hpp"
#include "vantrel_desktop/state.hpp"
#include "vantrel_desktop/update/facility.hpp"
#include "vantrel_desktop/update/updater.hpp"

namespace vantrel_desktop::update {

class ShellUpdater final : public ports::Updater, private StatusStore, private Log {
 public:
  // `facility` and `events` must outlive the updater. One per process: it holds the
  // update guard.
  ShellUpdater(UpdaterFacility& facility, state::AppStateBus bus, EventEmitter& events,
               std::string running_version);

  // {"currentVersion":…} when nothing newer is offered; the failure text otherwise. A
  // successful installation restarts the process and never returns.
  collector_contracts::error::Result<std::string> update_to_latest() override;
  collector_contracts::error::Status<std::string> install_latest() override;

 private:
  void store_update_status(const UpdateStatus& status) override;
  void write(LogLevel level, std::string_view target, std::string_view message,
             const LogFields& fields) override;

  state::AppStateBus bus_;
  UpdateContext context_;
  UpdateState guard_;
};

}  // namespace vantrel_desktop::update
