#include "vantrel_desktop/setup.hpp"

#include "vantrel_desktop/app_dirs.hpp"
#include "vantrel_desktop/commands.hpp"

namespace vantrel_desktop::setup {

namespace cerr = collector_contracts::error;
using error::DesktopError;

namespace {

// A step that fails once the engine and the refresh run: the engine is stopped (its
// queue closed, its loop ended after the turn it is in), and the refresh is left to the
// process's end, which a failed start brings at once. Waiting for the refresh could take
// for ever: it ends only with the bus, of which the shell keeps a handle, and each of its
// changes waits on a main loop that has not started.
DesktopError stop_started(Running& running, DesktopError error) {
  running.engine.reset();
  if (running.menu_refresh.joinable()) running.menu_refresh.detach();
  return error;
}

}  // namespace

cerr::Result<std::unique_ptr<Running>, DesktopError> run(SetupShell& shell, const SetupDeps& deps) {
  auto running = std::make_unique<Running>();
  running->ring = deps.init_logging ? deps.init_logging(deps.identifier) : logging::init(deps.identifier);
  shell.set_accessory_policy();

  // Published before the engine and the refresh exist, so both see it first.
  if (const auto enabled = deps.agent->is_enabled(); enabled.ok()) {
    const bool value = enabled.value();
    running->bus.modify([&](state::AppState& state) { state.autostart = value; });
  } else {
    logging::warn(logging::kTargetLib, "failed to read autostart state",
                  {{"error", enabled.error().display()}});
  }

  auto data_dir = app_dirs::app_data_dir(deps.identifier);
  if (!data_dir.ok()) return std::move(data_dir).error();
  running->engine.emplace(
      engine::start(running->bus, settings::SettingsFile(data_dir.value() / "settings.json"), deps.engine));
  running->connector =
      std::make_unique<connector::Connector>(*deps.engine.connection, *deps.keychain, *deps.sign_in);
  shell.register_update_guard(running->bus);

  auto handles = shell.build_menu(menu::rows());
  if (!handles.ok()) return stop_started(*running, DesktopError(handles.error()));
  running->menu_refresh = menu::refresh::run(std::move(handles).value(), running->bus.subscribe());

  auto image = tray_icon::decode(deps.tray_png);
  if (!image.ok()) return stop_started(*running, std::move(image).error());
  if (const auto created = shell.create_tray(image.value()); !created.ok())
    return stop_started(*running, DesktopError(created.error()));

  if (!commands::is_connected(*deps.engine.connection)) shell.show_main_window();
  logging::info(logging::kTargetLib, "vantrel desktop tray initialised");
  return running;
}

}  // namespace vantrel_desktop::setup
