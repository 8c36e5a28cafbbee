// Where the shell keeps its own files, and the home directory as the shell reads it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "collector_contracts/error.hpp"
#include "collector_embedder/os_dirs.hpp"
#include "vantrel_desktop/error.hpp"

namespace vantrel_desktop::app_dirs {

using collector_embedder::os_dirs::Platform;
template <typename T>
using Result = collector_contracts::error::Result<T, error::DesktopError>;

// HOME when it is set and not empty. An empty HOME counts as unset: taking it would
// put the working directory in the home's place.
std::optional<std::filesystem::path> env_home();

// The home a sync cycle and the source counts search: HOME, else USERPROFILE, each only
// when set and not empty.
std::optional<std::filesystem::path> sync_home();

// The per-user application data directory, without creating it. macOS: home/"Library/
// Application Support"/identifier. Linux: $XDG_DATA_HOME when absolute (`xdg_data_home`,
// nullptr when unset), else home/".local/share", then the identifier. The home is HOME
// when set and not empty, else the user database's entry. Fails, with a message, when
// no home is found.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, Platform platform,
                                                   const char* xdg_data_home);

// The application data directory of this platform, created 0700 with every missing
// directory above it, each through the one checked before it (see
// vantrel_platform/private_dir.hpp); an existing one keeps its rights. On a way that is
// open to other users' changes it is made by name instead, as settings and logs need
// nothing more. Fails with the OS error.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);
// Its "logs" directory, made and checked the same way.
Result<std::filesystem::path> logs_dir(std::string_view identifier);

// The user's cache directory: $XDG_CACHE_HOME when absolute, else home/".cache" (home as
// above); nothing without a home. Nothing on disk is made or looked at.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace vantrel_desktop::app_dirs
