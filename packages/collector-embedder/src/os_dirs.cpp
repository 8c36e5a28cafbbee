/*
 * Finds the user's home directory, from HOME if set and non-empty or else from the password entry
 * for the real uid, and the per-platform configuration directory below it.
 */
#include "collector_embedder/os_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace collector_embedder::os_dirs {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // sysconf may report no limit (-1); 16384 bytes is then used as the buffer size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path config_dir(const std::filesystem::path& home, Platform platform,
                                 const char* xdg_config_home) {
  if (platform == Platform::MacOS) return home / "Library" / "Application Support";
  // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise, including when it is
  // empty, ~/.config is used.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return std::filesystem::path(xdg_config_home);
  return home / ".config";
}

std::filesystem::path config_dir(const std::filesystem::path& home) {
  return config_dir(home, kHostPlatform, std::getenv("XDG_CONFIG_HOME"));
}

}  // namespace collector_embedder::os_dirs
