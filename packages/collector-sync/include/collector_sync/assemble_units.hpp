// Turning a selected transcript file into a sync unit: its records, its session context
// and the cursor it will advance.
#pragma once

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/error.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"
#include "collector_sync/discovery.hpp"
#include "collector_sync/git.hpp"
#include "collector_sync/sync_cycle.hpp"
#include "vantrel_platform/memory.hpp"

namespace collector_sync::assemble_units {

// Deeper nesting than this makes a line unreadable.
inline constexpr std::size_t kMaxNesting = 128;

// One record per line that holds one JSON value; blank lines, lines that do not parse
// (invalid UTF-8 included) and lines nested deeper than kMaxNesting are skipped. The
// records' strings and containers come from `resource`, which must outlive them; what
// `pruning` names is left out of them.
std::vector<collector_contracts::json::Value> read_transcript(
    std::string_view text, std::pmr::memory_resource* resource = std::pmr::get_default_resource(),
    const collector_contracts::json::Pruning* pruning = nullptr);

// What a source's facts never read of its records, which a unit leaves out of them: for
// Claude Code the whole output a toolUseResult repeats. None for the others.
const collector_contracts::json::Pruning* record_pruning(collector_contracts::enums::AgentSource source);

// The last component of a directory path as a repository's fallback name: trailing "/"
// and "\\" removed, then the text after the last of either (all of it without one).
std::string_view last_path_component(std::string_view path);

collector_parser::SessionContext build_session_context(const collector_parser::SessionFields& fields,
                                                       std::string_view transcript_path,
                                                       const std::optional<git::GitMetadata>& git,
                                                       std::string_view head_commit);

// Reads the file, up to the size the walk saw, and builds its unit. Fails only when it
// cannot be read: gone, swapped for a link, or no longer a regular file (a FIFO or a
// device never blocks nor floods the read). The text is read a piece at a time into a
// block of `blocks` and parsed line by line (pruned as record_pruning says for the
// source), never held whole; the records live in an arena of the unit's own, whose
// blocks come from `blocks` and go back there with the unit. Without a pool both map
// their own.
collector_contracts::error::Result<sync_cycle::SyncUnit> assemble_sync_unit(
    const discovery::DiscoveredFile& file, collector_contracts::enums::AgentSource source,
    git::GitRemoteCache& cache, const git::GitCommand& git_command = {},
    vantrel_platform::memory::BlockPool* blocks = nullptr);

}  // namespace collector_sync::assemble_units
