/*
 * Maps each agent source to where its transcripts live, and counts what exists there. Claude and
 * Codex use a transcript directory under the home directory. Cursor has no such directory and is
 * found through its single database file under the platform's configuration directory.
 */
#include "collector_embedder/sources.hpp"

#include <sys/stat.h>

#include "collector_sync/discovery.hpp"

namespace collector_embedder::sources {

using collector_contracts::enums::AgentSource;

std::optional<std::filesystem::path> source_root(const std::filesystem::path& home, AgentSource source) {
  switch (source) {
    case AgentSource::Claude:
      return home / ".claude" / "projects";
    case AgentSource::Codex:
      return home / ".codex" / "sessions";
    case AgentSource::Cursor:
      // Cursor has no transcript directory; detect looks for its database file instead.
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

std::filesystem::path cursor_store_below(const std::filesystem::path& config_dir) {
  return config_dir / "Cursor" / "User" / "globalStorage" / "state.vscdb";
}

}  // namespace

std::filesystem::path cursor_db_path(const std::filesystem::path& home, os_dirs::Platform platform,
                                     const char* xdg_config_home) {
  return cursor_store_below(os_dirs::config_dir(home, platform, xdg_config_home));
}

std::filesystem::path cursor_db_path(const std::filesystem::path& home) {
  return cursor_store_below(os_dirs::config_dir(home));
}

std::vector<DetectedSource> detect(const std::filesystem::path& home) {
  std::vector<DetectedSource> out;
  for (const AgentSource source : collector_contracts::enums::kAllSources) {
    std::uint64_t count = 0;
    // Only sources without a root reach the else branch, which checks for the database file; that
    // branch records 1 if the file exists and 0 otherwise.
    if (const auto root = source_root(home, source)) {
      count = collector_sync::discovery::count_transcripts(*root);
    } else {
      // Any file-system object there counts, a directory too; links are followed.
      struct stat st {};
      // Uses the host platform and the current XDG_CONFIG_HOME.
      count = stat(cursor_db_path(home).c_str(), &st) == 0 ? 1 : 0;
    }
    out.push_back(DetectedSource{source, count});
  }
  return out;
}

}  // namespace collector_embedder::sources
