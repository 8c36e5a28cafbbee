// The setup hook's order of steps, once, on the main thread, when the event loop
// starts: logging and the error ring first, then the state bus, the launch-at-login
// flag, the application data directory, the engine, the connector, the tray menu and
// its refresh, the tray icon, and on a first run the window.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/connector.hpp"
#include "vantrel_desktop/engine.hpp"
#include "vantrel_desktop/error.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_desktop/menu.hpp"
#include "vantrel_desktop/ports.hpp"
#include "vantrel_desktop/state.hpp"
#include "vantrel_desktop/tray.hpp"
#include "vantrel_desktop/tray_icon.hpp"

namespace vantrel_desktop::setup {

// The toolkit side of the setup steps.
class SetupShell {
 public:
  virtual ~SetupShell() = default;
  // Menu bar only: no dock icon, no application menu. A failure is ignored.
  virtual void set_accessory_policy() = 0;
  // Registers the update guard beside the other long-lived objects; the update publishes
  // its status on `bus`.
  virtual void register_update_guard(const state::AppStateBus& bus) = 0;
  // Builds the menu from the rows, in order; the handles acts on its six handled rows.
  virtual collector_contracts::error::Result<std::shared_ptr<menu::MenuHandles>, std::string> build_menu(
      std::span<const menu::Row> rows) = 0;
  // Creates the tray icon (id, template image, menu on the primary click, tooltip).
  virtual collector_contracts::error::Status<std::string> create_tray(const tray_icon::Image& image) = 0;
  virtual void show_main_window() = 0;
};

// What setup needs below it.
struct SetupDeps {
  std::string identifier;  // names the application data directory and the autostart entry
  engine::Deps engine;
  ports::Keychain* keychain;
  ports::SignIn* sign_in;
  const tray::launch_agent::LaunchAgent* agent;
  std::span<const std::uint8_t> tray_png;  // the compiled-in image unless a test says otherwise
  // Installs logging and returns the ring; logging::init on the identifier by default.
  std::function<logging::ErrorRing(std::string_view identifier)> init_logging;
};

// The long-lived objects, alive until the process ends. Destroyed in reverse order: the
// engine's end drops its bus, the bus's end ends the refresh, which is joined last.
struct Running {
  std::jthread menu_refresh;
  logging::ErrorRing ring;
  state::AppStateBus bus;
  std::unique_ptr<connector::Connector> connector;
  std::optional<engine::Started> engine;
};

// Runs the steps in order. Fails, ending the start, with the application data
// directory's error, the menu's or the tray's error text, or "decode tray icon: ...";
// a failure once the engine runs returns after the engine has stopped, without waiting
// for the refresh, which is left running on handles it shares.
collector_contracts::error::Result<std::unique_ptr<Running>, error::DesktopError> run(SetupShell& shell,
                                                                                      const SetupDeps& deps);

}  // namespace vantrel_desktop::setup
