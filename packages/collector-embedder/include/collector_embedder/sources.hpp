// Where each agent source keeps its transcripts, and how many the user has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_embedder/os_dirs.hpp"

namespace collector_embedder::sources {

struct DetectedSource {
  collector_contracts::enums::AgentSource source;
  std::uint64_t file_count = 0;  // transcripts found; Cursor: 1 when its store exists

  bool operator==(const DetectedSource&) const = default;
};

// Claude Code: home/.claude/projects; Codex: home/.codex/sessions; Cursor keeps no
// transcript files. Path arithmetic only.
std::optional<std::filesystem::path> source_root(const std::filesystem::path& home,
                                                 collector_contracts::enums::AgentSource source);

// Cursor's store: "Cursor/User/globalStorage/state.vscdb" in the OS config directory.
std::filesystem::path cursor_db_path(const std::filesystem::path& home, os_dirs::Platform platform,
                                     const char* xdg_config_home);
std::filesystem::path cursor_db_path(const std::filesystem::path& home);

// One entry per source, in the order claude, codex, cursor. Walks both transcript trees
// in full, reading directory listings only (no file is stat-ed whose listing gives its
// type); never fails and writes nothing.
std::vector<DetectedSource> detect(const std::filesystem::path& home);

}  // namespace collector_embedder::sources
