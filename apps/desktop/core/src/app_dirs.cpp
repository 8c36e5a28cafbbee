#include "vantrel_desktop/app_dirs.hpp"

#include <cstdlib>
#include <system_error>

#include "vantrel_platform/file.hpp"
#include "vantrel_platform/private_dir.hpp"

namespace vantrel_desktop::app_dirs {

namespace os_dirs = collector_embedder::os_dirs;

namespace {

std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// Made 0700 where missing, with every missing directory above it, each in the one
// checked before it, so that what needs a private directory below it (the single
// instance, the tray icon) finds a safe way there. Its own rights are left as they are.
// A way that is open to others' changes is not refused here: the settings and the logs
// are made there by name as they always were, and what needs a private directory below
// checks the way again and refuses it.
Result<std::filesystem::path> create(std::filesystem::path dir) {
  const auto opened = vantrel_platform::file::open_private_directory(
      dir, vantrel_platform::file::WiderRights::Leave, vantrel_platform::file::Parents::Create);
  if (opened.ok()) return dir;
  if (!vantrel_platform::file::is_refusal(opened.error())) {
    return error::DesktopError(error::IoError::from_file(opened.error()));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error::DesktopError(error::IoError::from_errno(ec.value()));
  return dir;
}

}  // namespace

std::optional<std::filesystem::path> env_home() { return non_empty_env("HOME"); }

std::optional<std::filesystem::path> sync_home() {
  if (auto home = non_empty_env("HOME")) return home;
  return non_empty_env("USERPROFILE");
}

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, Platform platform,
                                                   const char* xdg_data_home) {
  if (platform == Platform::Linux && xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    return std::filesystem::path(xdg_data_home) / identifier;
  }
  const auto home = os_dirs::home_dir();
  if (!home) return error::DesktopError("no home directory found for the application data directory");
  if (platform == Platform::MacOS) return *home / "Library" / "Application Support" / identifier;
  return *home / ".local" / "share" / identifier;
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto dir = resolve_app_data_dir(identifier, os_dirs::kHostPlatform, std::getenv("XDG_DATA_HOME"));
  if (!dir.ok()) return dir;
  return create(std::move(dir).value());
}

Result<std::filesystem::path> logs_dir(std::string_view identifier) {
  auto dir = app_data_dir(identifier);
  if (!dir.ok()) return dir;
  return create(std::move(dir).value() / "logs");
}

std::optional<std::filesystem::path> user_cache_dir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::filesystem::path(cache);
  }
  const auto home = os_dirs::home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

}  // namespace vantrel_desktop::app_dirs
