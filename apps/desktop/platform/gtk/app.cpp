// Threads: run() sets up on the main thread, which then runs the toolkit's loop; the
// engine, the background pool and the toolkit's own threads run beside it. The one field
// shared here is the single-instance hold: released by the main thread at exit or by an
// update's worker before a restart, under its own mutex, which is taken alone.
#include "app.hpp"

#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "collector_embedder/process.hpp"
#include "core_dispatcher.hpp"
#include "log_bridge.hpp"
#include "main_loop.hpp"
#include "main_window.hpp"
#include "status_item.hpp"
#include "vantrel_desktop/app_dirs.hpp"
#include "vantrel_desktop/commands.hpp"
#include "vantrel_desktop/context/context.hpp"
#include "vantrel_desktop/lib.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_desktop/setup.hpp"
#include "vantrel_desktop/single_instance.hpp"
#include "vantrel_desktop/tasks.hpp"
#include "vantrel_desktop/tray.hpp"
#include "vantrel_desktop/update/linux_facility.hpp"
#include "vantrel_desktop/update/shell_updater.hpp"
#include "vantrel_platform/locking.hpp"

namespace vantrel_desktop::gtk::app {

namespace {

namespace cerr = collector_contracts::error;

constexpr std::size_t kContextStack = std::size_t{8} << 20;
// How long a tray change from the refresh waits for the main loop before it is skipped.
constexpr std::chrono::seconds kMenuTimeout{10};

[[noreturn]] void fail_start(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  lib::exit_now(101);
}

// What start-up takes from the compiled-in context.
struct Built {
  std::string identifier;
  std::string version;
};

struct ContextThread {
  std::optional<Built> built;
  std::string failure;
};

void* build_context(void* data) {
  auto& out = *static_cast<ContextThread*>(data);
  try {
    (void)context::package_version();
    (void)context::main_window();
    out.built = Built{std::string(context::identifier()), std::string(context::kVersion)};
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack and waits for it.
Built built_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextThread result;
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, build_context, &result);
  pthread_attr_destroy(&attr);
  if (created != 0)
    fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  pthread_setname_np(thread, "vantrel-context");
  pthread_join(thread, nullptr);
  if (!result.built) fail_start("failed to create the generated context: " + result.failure);
  return *result.built;
}

logging::Level level_of(std::string_view text) {
  if (text == "ERROR") return logging::Level::Error;
  if (text == "WARN") return logging::Level::Warn;
  if (text == "INFO") return logging::Level::Info;
  return logging::Level::Debug;
}

void forward_log(std::string_view level, std::string_view domain, std::string_view message) {
  logging::forward_record(level_of(level), domain.empty() ? "glib" : domain, message);
}

// An exit request: one without a code is cancelled, one with a code ends the loop.
void request_exit(std::optional<int> code) {
  lib::ExitRequest event{code};
  lib::on_run_event(event);
  if (event.cancelled) return;
  main_loop::quit(*code);
}

// The event "desktop-update-status" and its kind, carried to the page on the main loop.
class WindowEvents final : public update::EventEmitter {
 public:
  explicit WindowEvents(MainWindow& window) : window_(window) {}
  cerr::Status<> emit(std::string_view name, const std::string& payload) override {
    main_loop::post([this, name = std::string(name), payload] { window_.emit(name, payload); });
    return cerr::Unit{};
  }

 private:
  MainWindow& window_;
};

// The toolkit's side of the core's setup and its window operations.
class Shell final : public setup::SetupShell, public ports::Shell {
 public:
  Shell(MainWindow& window, std::string identifier, std::string version, std::filesystem::path installed,
        std::function<void()> release_instance)
      : window_(window), events_(window), identifier_(std::move(identifier)), version_(std::move(version)) {
    update::linux_facility::Options options;
    options.running_version = version_;
    options.installed_path = std::move(installed);
    options.before_restart = std::move(release_instance);
    facility_.emplace(std::move(options));
  }

  // A tray program has no dock icon on this desktop: nothing to ask for.
  void set_accessory_policy() override {}

  void register_update_guard(const state::AppStateBus& bus) override {
    updater_.emplace(*facility_, bus, events_, version_);
  }

  cerr::Result<std::shared_ptr<menu::MenuHandles>, std::string> build_menu(
      std::span<const menu::Row> rows) override {
    std::string error;
    item_ = StatusItem::create(
        rows, [this](const std::string& id) { on_menu_event(id); }, error);
    if (!item_) return error;
    return item_->sink(kMenuTimeout);
  }

  cerr::Status<std::string> create_tray(const tray_icon::Image& image) override {
    // The decoded image goes to hosts as pixmaps; the symbolic icon is named beside it.
    // Where neither the runtime nor the temporary directory takes its directory, the
    // user's own cache or data directory does.
    std::vector<std::filesystem::path> fallbacks;
    if (auto cache = app_dirs::user_cache_dir()) fallbacks.push_back(std::move(*cache));
    if (auto data = app_dirs::resolve_app_data_dir(identifier_, collector_embedder::os_dirs::kHostPlatform,
                                                   std::getenv("XDG_DATA_HOME"));
        data.ok()) {
      fallbacks.push_back(std::move(data).value());
    }
    std::string error;
    if (!item_->show(image, error, fallbacks)) return error;
    return cerr::Unit{};
  }

  void show_main_window() override {
    if (main_loop::on_main_thread()) return window_.show_and_focus();
    main_loop::post([this] { window_.show_and_focus(); });
  }

  void request_exit(int code) override { app::request_exit(code); }

  void set_tray_context(tray::TrayContext context) { tray_.emplace(std::move(context)); }
  ports::Updater* updater() { return updater_ ? &*updater_ : nullptr; }
  // Removes the tray item and its icon directory.
  void drop_tray() { item_.reset(); }

 private:
  void on_menu_event(const std::string& id) {
    if (tray_) tray::on_menu_event(*tray_, id);
  }

  MainWindow& window_;
  WindowEvents events_;
  std::string identifier_;
  std::string version_;
  std::optional<update::linux_facility::LinuxUpdaterFacility> facility_;
  std::optional<update::ShellUpdater> updater_;
  std::unique_ptr<StatusItem> item_;
  std::optional<tray::TrayContext> tray_;
};

// The single-instance hold, released once: before a restart into an update or at exit.
class Instance {
 public:
  void hold(std::unique_ptr<single_instance::Primary> primary) VANTREL_EXCLUDES(mutex_) {
    const vantrel_platform::locking::Lock lock(mutex_);
    primary_ = std::move(primary);
  }
  void release() VANTREL_EXCLUDES(mutex_) {
    const vantrel_platform::locking::Lock lock(mutex_);
    primary_.reset();
  }

 private:
  vantrel_platform::locking::Mutex mutex_;
  std::unique_ptr<single_instance::Primary> primary_ VANTREL_GUARDED_BY(mutex_);
};

MainWindow* g_window = nullptr;

}  // namespace

void run(int argc, char** argv) {
  // Process-wide settings first, while this is the only thread.
  if (auto set_up = collector_embedder::process::set_up(); !set_up.ok()) {
    fail_start("vantrel-desktop: " + set_up.error().chain_text());
  }
  // The installed path, taken before an update could replace the file.
  const auto installed = tray::launch_agent::current_exe();

  static Instance instance;
  auto outcome = single_instance::acquire(context::identifier(), [] {
    main_loop::post([] {
      if (g_window != nullptr) g_window->show_and_focus();
    });
  });
  if (const auto* secondary = std::get_if<single_instance::Secondary>(&outcome)) {
    if (!secondary->delivered) std::fprintf(stderr, "vantrel-desktop: the running instance did not answer\n");
    lib::exit_now(0);
  }
  // Logged once logging is up.
  std::optional<std::string> unguarded;
  if (auto* primary = std::get_if<std::unique_ptr<single_instance::Primary>>(&outcome)) {
    instance.hold(std::move(*primary));
  } else {
    unguarded = std::get<single_instance::Unguarded>(outcome).reason.display();
  }
  const Built built = built_context();

  log_bridge::install(forward_log);
  if (!main_loop::init(&argc, &argv))
    fail_start("error while building Vantrel Desktop: cannot open a display");

  static CoreDispatcher dispatcher;
  ShellHooks hooks;
  hooks.on_log = forward_log;
  hooks.open_url = [](const std::string& url) {
    if (const auto opened = ports::system_opener().open(url); !opened.ok()) {
      logging::error(logging::kTargetLib, "failed to open link", {{"error", opened.error().chain_text()}});
    }
  };
  static MainWindow window(dispatcher, hooks);
  g_window = &window;

  static Shell shell(window, built.identifier, built.version,
                     installed.ok() ? installed.value() : std::filesystem::path(),
                     [] { instance.release(); });
  static const tray::launch_agent::LaunchAgent agent(built.identifier);
  const setup::SetupDeps deps{built.identifier,
                              engine::Deps::system(),
                              &ports::system_keychain(),
                              &ports::system_sign_in(),
                              &agent,
                              tray_icon::embedded_png(),
                              nullptr};
  auto running = setup::run(shell, deps);
  if (!running.ok()) fail_start("vantrel-desktop: setup failed: " + running.error().display());
  static const std::unique_ptr<setup::Running> objects = std::move(running).value();
  if (unguarded) {
    logging::warn(logging::kTargetLib, "single instance unavailable; starting without the hand-over",
                  {{"error", *unguarded}});
  }

  static tasks::BackgroundTasks pool;
  const engine::EngineHandle engine = objects->engine->handle;
  dispatcher.attach(commands::Dispatcher(
      commands::Context{objects->bus, engine, objects->connector.get(), objects->ring, deps.engine.connection,
                        deps.engine.keychain, deps.engine.sources, deps.engine.clock, &ports::system_opener(),
                        shell.updater(), &pool},
      own_page_origin()));
  shell.set_tray_context(tray::TrayContext{objects->bus, engine, objects->connector.get(), &agent, &shell,
                                           &ports::system_opener(), &pool, shell.updater(),
                                           built.identifier});

  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        request_exit(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  const int code = main_loop::run();
  shell.drop_tray();
  instance.release();
  // Threads of the engine, the pool and the toolkit may still run: end without unwinding them.
  lib::exit_now(code);
}

}  // namespace vantrel_desktop::gtk::app
