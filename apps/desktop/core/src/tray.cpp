/*
 * Manages login autostart and handles tray menu actions. A LaunchAgent picks a per-platform
 * directory and file name, then writes a plist (macOS) or a desktop entry (Linux) naming the
 * canonical path of the running executable, or it removes that file. Whether the file exists is
 * the enabled state. Menu events are routed by id: quick actions run on the calling thread, while
 * reconnect, update and engine commands are posted to the task runner with the context's pieces
 * captured by value. After every toggle attempt the state bus's autostart flag is read back from
 * disk, so the check mark follows the file.
 */
#include "vantrel_desktop/tray.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "collector_contracts/utf8.hpp"
#include "vantrel_desktop/app_dirs.hpp"
#include "vantrel_desktop/commands.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_desktop/menu.hpp"
#include "vantrel_platform/file.hpp"

namespace vantrel_desktop::tray {

namespace launch_agent {

namespace cerr = collector_contracts::error;
using error::DesktopError;
using error::IoError;

namespace {

// The texts of each form; the macOS ones name its launch agent.
struct Texts {
  // Each text is a prefix; failed() appends the I/O error's display text after it.
  std::string_view create_dir;
  std::string_view write_file;
  std::string_view remove_file;
};
constexpr Texts kMacTexts{
    "create LaunchAgents dir: ", "write LaunchAgent plist: ", "remove LaunchAgent plist: "};
constexpr Texts kLinuxTexts{"create autostart dir: ", "write autostart entry: ", "remove autostart entry: "};

// Any platform other than MacOS gets the Linux texts.
const Texts& texts(Platform platform) { return platform == Platform::MacOS ? kMacTexts : kLinuxTexts; }

// For example, the prefix "write autostart entry: " followed by the error's display text gives the
// whole message.
DesktopError failed(std::string_view what, const IoError& io) {
  return DesktopError(std::string(what) + io.display());
}

// Only &, < and > are escaped, because both values go into element text and never into attribute
// values.
void xml_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// Bytes below 0x20 and DEL count as control characters. Bytes of 0x80 and above pass, so multibyte
// UTF-8 sequences are left alone; for example, "\n" (0x0A) returns true.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

// Returns the target of the /proc/self/exe link. A failed read becomes an IoError built from the
// error code's value.
cerr::Result<std::filesystem::path, IoError> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return IoError::from_errno(ec.value());
  return path;
}

// The identifier is used twice, as Label and as the only AssociatedBundleIdentifiers entry. The
// executable is the single ProgramArguments entry, and RunAtLoad is true.
std::string plist_text(std::string_view identifier, std::string_view executable) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>";
  xml_escaped(out, identifier);
  out +=
      "</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>";
  xml_escaped(out, executable);
  out +=
      "</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>ProcessType</key>\n"
      "    <string>Interactive</string>\n"
      "    <key>AssociatedBundleIdentifiers</key>\n"
      "    <array>\n"
      "        <string>";
  xml_escaped(out, identifier);
  out +=
      "</string>\n"
      "    </array>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

// Worked example: the path a"b% becomes "a\\"b%%", and a single backslash becomes four. The whole
// value is always wrapped in double quotes, so spaces in the path stay in one argument.
std::string desktop_exec_value(std::string_view executable) {
  // Inside double quotes '"', '`', '$' and '\' take a backslash; the value's string
  // rules then double every backslash; '%' is doubled so it is no field code.
  std::string out = "\"";
  for (const char c : executable) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string desktop_entry_text(std::string_view executable) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += kProductName;
  out += "\nExec=";
  // The executable has already been checked for control characters by enable(), so this value
  // cannot break onto a new line.
  out += desktop_exec_value(executable);
  out += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

// On Linux, XDG_CONFIG_HOME is used only when it is set and absolute. An empty or relative value
// such as "cfg" falls back to $HOME/.config/autostart, and MacOS ignores the variable entirely.
Result<std::filesystem::path> LaunchAgent::agents_dir() const {
  if (platform_ == Platform::Linux) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
      return std::filesystem::path(xdg) / "autostart";
    }
  }
  const auto home = app_dirs::env_home();
  // An unresolvable home is an error on both platforms, including on Linux when XDG_CONFIG_HOME
  // was unusable.
  if (!home) return DesktopError("could not resolve $HOME");
  if (platform_ == Platform::MacOS) return *home / "Library" / "LaunchAgents";
  return *home / ".config" / "autostart";
}

Result<std::filesystem::path> LaunchAgent::file_path() const {
  auto dir = agents_dir();
  // The error-carrying result is passed back unchanged.
  if (!dir.ok()) return dir;
  // The file name is the identifier plus ".plist" on MacOS or ".desktop" otherwise; for example,
  // "ident" becomes ".../ident.desktop".
  return std::move(dir).value() / (identifier_ + (platform_ == Platform::MacOS ? ".plist" : ".desktop"));
}

// A successful stat on any kind of file counts as enabled. Any stat failure, permission errors
// included, reads as disabled; only a failure to resolve the path is reported as an error.
Result<bool> LaunchAgent::is_enabled() const {
  auto path = file_path();
  if (!path.ok()) return std::move(path).error();
  struct stat info {};
  return ::stat(path->c_str(), &info) == 0;
}

// The steps run in a fixed order: ensure the directory, resolve and canonicalize the executable,
// validate its path, build the content, then write it. Nothing is written unless every earlier
// step succeeds.
Status LaunchAgent::enable() const {
  const Texts& text = texts(platform_);
  auto dir = agents_dir();
  if (!dir.ok()) return std::move(dir).error();
  // The directory is created only when stat fails. If something that is not a directory already
  // sits at the path, creation is skipped and the later write reports the failure.
  if (struct stat info{}; ::stat(dir->c_str(), &info) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return failed(text.create_dir, IoError::from_errno(ec.value()));
  }
  auto exe = exe_();
  if (!exe.ok()) return failed("resolve current exe: ", exe.error());
  std::error_code ec;
  // canonical() resolves symlinks and requires the file to exist, so the entry names the real
  // binary rather than a link to it.
  const auto canonical = std::filesystem::canonical(exe.value(), ec);
  if (ec) return failed("canonicalize exe path: ", IoError::from_errno(ec.value()));
  const std::string& executable = canonical.native();
  // The plist declares UTF-8 encoding, so a path that is not valid UTF-8 is refused before any
  // content is built.
  if (!collector_contracts::utf8::is_valid(executable))
    return DesktopError("executable path is not valid UTF-8");
  // A line break would end the entry's value and start a key of the path's choosing.
  if (has_control_character(executable)) return DesktopError("executable path holds a control character");
  const std::string content =
      platform_ == Platform::MacOS ? plist_text(identifier_, executable) : desktop_entry_text(executable);
  auto path = file_path();
  if (!path.ok()) return std::move(path).error();
  // A failed write is reported with the platform's write prefix, and the error is converted
  // through IoError::from_file.
  if (auto written = vantrel_platform::file::write_file_atomically(*path, content, 0666); !written) {
    return failed(text.write_file, IoError::from_file(written.error()));
  }
  return cerr::Unit{};
}

// A missing file counts as success, so disabling twice is harmless. Any other path, including a
// directory, goes to unlink, and a failure there becomes an error.
Status LaunchAgent::disable() const {
  auto path = file_path();
  if (!path.ok()) return std::move(path).error();
  if (struct stat info{}; ::stat(path->c_str(), &info) != 0) return cerr::Unit{};
  // errno is read straight after the failing unlink call, before anything else can overwrite it.
  if (::unlink(path->c_str()) != 0) return failed(texts(platform_).remove_file, IoError::from_errno(errno));
  return cerr::Unit{};
}

}  // namespace launch_agent

namespace {

constexpr std::string_view kTarget = logging::kTargetTray;

void toggle_autostart(const TrayContext& context) {
  const auto& agent = *context.agent;
  // The goal comes from the disk, not from the check mark, which may be stale.
  const auto enabled = agent.is_enabled();
  if (!enabled.ok()) {
    logging::error(kTarget, "autostart: failed to read state before toggle",
                   {{"error", enabled.error().display()}});
  } else {
    // The goal is the opposite of what the disk showed just before this step.
    const bool goal = !enabled.value();
    const auto switched = goal ? agent.enable() : agent.disable();
    if (switched.ok()) {
      logging::info(kTarget, "autostart toggled", {{"enabled", goal}});
    } else {
      logging::error(kTarget, "autostart: toggle failed",
                     {{"error", switched.error().display()}, {"target", goal}});
    }
  }
  // The refresh runs on every branch, even after a failed read or toggle, so the bus is brought
  // back in line with the disk.
  refresh_autostart(context.bus, agent);
}

void open_logs(const TrayContext& context) {
  const auto dir = app_dirs::logs_dir(context.identifier);
  if (!dir.ok()) {
    logging::error(kTarget, "failed to resolve logs dir", {{"error", dir.error().display()}});
    return;
  }
  // The path's own bytes: a lossy text form could name another directory.
  if (const auto opened = context.opener->open(dir.value().native()); !opened.ok()) {
    logging::error(kTarget, "failed to open logs", {{"error", opened.error().message()}});
  }
}

// The login runs on a worker, and a failure is only logged because the tray has nothing to answer.
void spawn_reconnect(const TrayContext& context) {
  context.tasks->post([bus = context.bus, connector = context.connector] {
    const auto result = connector->login(bus, true);
    if (!result.ok()) logging::error(kTarget, "tray reconnect failed", {{"error", result.error()}});
  });
}

// The null check on the updater runs inside the task, so even the "not available" error is logged
// from the worker thread.
void spawn_update(const TrayContext& context) {
  context.tasks->post([updater = context.updater] {
    if (updater == nullptr) {
      logging::error(kTarget, "tray update failed", {{"error", "updates are not available in this build"}});
      return;
    }
    const auto result = updater->install_latest();
    if (!result.ok()) logging::error(kTarget, "tray update failed", {{"error", result.error()}});
  });
}

}  // namespace

// The task connects first and sends the command only after that succeeds. A failed send is logged
// as a warning and otherwise ignored.
void spawn_engine_command(const TrayContext& context, engine::EngineCommand command) {
  context.tasks->post([bus = context.bus, engine = context.engine, connector = context.connector, command] {
    const auto connected = connector->ensure_connected(bus);
    if (!connected.ok()) {
      logging::error(kTarget, "tray connect failed", {{"error", connected.error()}});
      return;
    }
    if (!engine.send(command).ok()) logging::warn(kTarget, "engine gone; ignoring tray command");
  });
}

// Runs on the caller's thread. Only reconnect, update, sync and start-syncing are handed to the
// task runner, and an unknown id is logged at debug level only.
void on_menu_event(const TrayContext& context, std::string_view menu_id) {
  using engine::EngineCommand;
  if (menu_id == menu::kQuit) {
    context.shell->request_exit(0);
  } else if (menu_id == menu::kOpenWindow) {
    context.shell->show_main_window();
  } else if (menu_id == menu::kReconnect) {
    spawn_reconnect(context);
  } else if (menu_id == menu::kSync) {
    spawn_engine_command(context, EngineCommand::SyncNow);
  } else if (menu_id == menu::kPause) {
    // The row reads "Start syncing" exactly while paused.
    if (context.bus.snapshot().sync.kind == state::SyncStatus::Kind::Paused) {
      // Starting from paused goes through spawn_engine_command so that the connection is ensured
      // on a worker first. Pausing sends directly without connecting.
      spawn_engine_command(context, EngineCommand::StartSyncing);
    } else if (!context.engine.send(EngineCommand::Pause).ok()) {
      logging::warn(kTarget, "engine gone; ignoring menu command");
    }
  } else if (menu_id == menu::kToggleAutostart) {
    toggle_autostart(context);
  } else if (menu_id == menu::kOpenDashboard) {
    if (const auto opened = context.opener->open(commands::dashboard_url()); !opened.ok()) {
      logging::error(kTarget, "failed to open dashboard", {{"error", opened.error().message()}});
    }
  } else if (menu_id == menu::kOpenLogs) {
    open_logs(context);
  } else if (menu_id == menu::kUpdate) {
    spawn_update(context);
  } else {
    logging::debug(kTarget, "unhandled menu event", {{"menu_id", menu_id}});
  }
}

// On a read error the bus keeps its previous autostart value.
void refresh_autostart(const state::AppStateBus& bus, const launch_agent::LaunchAgent& agent) {
  const auto enabled = agent.is_enabled();
  if (!enabled.ok()) {
    logging::error(logging::kTargetTray, "autostart: failed to read state",
                   {{"error", enabled.error().display()}});
    return;
  }
  const bool value = enabled.value();
  // The value is read before modify, so the lambda only stores it.
  bus.modify([&](state::AppState& state) { state.autostart = value; });
}

}  // namespace vantrel_desktop::tray
