// Where the operating system keeps per-user configuration: the directory that
// holds the collector's state directory and Cursor's store.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace collector_embedder::os_dirs {

enum class Platform { Linux, MacOS };

#if defined(__APPLE__)
inline constexpr Platform kHostPlatform = Platform::MacOS;
#else
inline constexpr Platform kHostPlatform = Platform::Linux;
#endif

// The user's home directory: HOME when set and not empty, else the current user's
// entry in the system's user database; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The OS config directory under `home`. macOS: home/"Library/Application Support".
// Linux: $XDG_CONFIG_HOME when it is an absolute path (a relative one is ignored, as the
// XDG rules say), else home/".config". `xdg_config_home` is that variable's value
// (nullptr when unset); the overload without it reads the environment.
std::filesystem::path config_dir(const std::filesystem::path& home, Platform platform,
                                 const char* xdg_config_home);
std::filesystem::path config_dir(const std::filesystem::path& home);

}  // namespace collector_embedder::os_dirs
