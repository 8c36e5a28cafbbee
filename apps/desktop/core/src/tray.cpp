#include "vantrel_desktop/tray.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "collector_contracts/utf8.hpp"
#include "vantrel_desktop/app_dirs.hpp"
#include "vantrel_desktop/atomic_file.hpp"
#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::tray {

namespace launch_agent {

namespace cerr = collector_contracts::error;
using error::DesktopError;
using error::IoError;

namespace {

// The texts of each form; the macOS ones name its launch agent.
struct Texts {
  std::string_view create_dir;
  std::string_view write_file;
  std::string_view remove_file;
};
constexpr Texts kMacTexts{
    "create LaunchAgents dir: ", "write LaunchAgent plist: ", "remove LaunchAgent plist: "};
constexpr Texts kLinuxTexts{"create autostart dir: ", "write autostart entry: ", "remove autostart entry: "};

const Texts& texts(Platform platform) { return platform == Platform::MacOS ? kMacTexts : kLinuxTexts; }

DesktopError failed(std::string_view what, const IoError& io) {
  return DesktopError(std::string(what) + io.display());
}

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

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

cerr::Result<std::filesystem::path, IoError> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return IoError::from_errno(ec.value());
  return path;
}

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
  out += desktop_exec_value(executable);
  out += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

Result<std::filesystem::path> LaunchAgent::agents_dir() const {
  if (platform_ == Platform::Linux) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
      return std::filesystem::path(xdg) / "autostart";
    }
  }
  const auto home = app_dirs::env_home();
  if (!home) return DesktopError("could not resolve $HOME");
  if (platform_ == Platform::MacOS) return *home / "Library" / "LaunchAgents";
  return *home / ".config" / "autostart";
}

Result<std::filesystem::path> LaunchAgent::file_path() const {
  auto dir = agents_dir();
  if (!dir.ok()) return dir;
  return std::move(dir).value() / (identifier_ + (platform_ == Platform::MacOS ? ".plist" : ".desktop"));
}

Result<bool> LaunchAgent::is_enabled() const {
  auto path = file_path();
  if (!path.ok()) return std::move(path).error();
  struct stat info {};
  return ::stat(path->c_str(), &info) == 0;
}

Status LaunchAgent::enable() const {
  const Texts& text = texts(platform_);
  auto dir = agents_dir();
  if (!dir.ok()) return std::move(dir).error();
  if (struct stat info{}; ::stat(dir->c_str(), &info) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return failed(text.create_dir, IoError::from_errno(ec.value()));
  }
  auto exe = exe_();
  if (!exe.ok()) return failed("resolve current exe: ", exe.error());
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(exe.value(), ec);
  if (ec) return failed("canonicalize exe path: ", IoError::from_errno(ec.value()));
  const std::string& executable = canonical.native();
  if (!collector_contracts::utf8::is_valid(executable))
    return DesktopError("executable path is not valid UTF-8");
  // A line break would end the entry's value and start a key of the path's choosing.
  if (has_control_character(executable)) return DesktopError("executable path holds a control character");
  const std::string content =
      platform_ == Platform::MacOS ? plist_text(identifier_, executable) : desktop_entry_text(executable);
  auto path = file_path();
  if (!path.ok()) return std::move(path).error();
  auto temporary = *path;
  temporary += ".tmp";
  if (auto written = atomic_file::replace(*path, temporary, content); !written.ok()) {
    ::unlink(temporary.c_str());
    return failed(text.write_file, written.error());
  }
  return cerr::Unit{};
}

Status LaunchAgent::disable() const {
  auto path = file_path();
  if (!path.ok()) return std::move(path).error();
  if (struct stat info{}; ::stat(path->c_str(), &info) != 0) return cerr::Unit{};
  if (::unlink(path->c_str()) != 0) return failed(texts(platform_).remove_file, IoError::from_errno(errno));
  return cerr::Unit{};
}

}  // namespace launch_agent

void refresh_autostart(const state::AppStateBus& bus, const launch_agent::LaunchAgent& agent) {
  const auto enabled = agent.is_enabled();
  if (!enabled.ok()) {
    logging::error(logging::kTargetTray, "autostart: failed to read state",
                   {{"error", enabled.error().display()}});
    return;
  }
  const bool value = enabled.value();
  bus.modify([&](state::AppState& state) { state.autostart = value; });
}

}  // namespace vantrel_desktop::tray
