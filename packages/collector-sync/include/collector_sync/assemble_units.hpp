// Turning a selected transcript file into a sync unit: its records, its session context
// and the cursor it will advance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/error.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"
#include "collector_sync/discovery.hpp"
#include "collector_sync/git.hpp"
#include "collector_sync/sync_cycle.hpp"
#include "vantrel_platform/locking.hpp"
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

// Assemblies at once: about half the cores, four to sixteen.
std::size_t assembly_workers();

// The selected files of one source, assembled and parsed into facts by up to
// assembly_workers() workers, a bounded window ahead of the batch builder, and handed out
// in selection order. A file that cannot be read is counted and skipped. A unit's
// records are dropped once its facts are prepared.
class AssemblyFeed final : public sync_cycle::UnitFeed {
 public:
  AssemblyFeed(std::vector<discovery::DiscoveredFile> files, collector_contracts::enums::AgentSource source,
               git::GitRemoteCache& cache, const git::GitCommand& git_command,
               vantrel_platform::memory::BlockPool& blocks);
  AssemblyFeed(const AssemblyFeed&) = delete;
  AssemblyFeed& operator=(const AssemblyFeed&) = delete;
  // Stops the workers once their files are done; the units not taken are dropped.
  ~AssemblyFeed() override VANTREL_EXCLUDES(mutex_);

  // The next unit in selection order; waits while it is assembled.
  std::optional<sync_cycle::PreparedUnit> next() override VANTREL_EXCLUDES(mutex_);

  // After the upload stage: the files it did not take are still read, so that every
  // unreadable one is counted, but no longer parsed. Returns the unreadable count.
  std::uint32_t finish() VANTREL_EXCLUDES(mutex_);

 private:
  struct Slot {
    bool done = false;
    std::optional<sync_cycle::PreparedUnit> unit;  // none: the file could not be read
  };

  void work() VANTREL_EXCLUDES(mutex_);
  // Whether the next file may start: all are started (workers leave), or the window
  // has room for it.
  [[nodiscard]] bool admissible() const VANTREL_REQUIRES(mutex_);

  // Set at construction, read by every thread.
  const std::vector<discovery::DiscoveredFile> files_;
  const collector_contracts::enums::AgentSource source_;
  git::GitRemoteCache& cache_;
  const git::GitCommand& git_command_;
  vantrel_platform::memory::BlockPool& blocks_;
  const std::size_t window_units_;
  // The builder (the stage's thread) takes slots in order, the workers fill them.
  mutable vantrel_platform::locking::Mutex mutex_;
  std::condition_variable ready_;  // the builder: the next unit in order is done
  std::condition_variable room_;   // the workers: the window has room
  std::vector<Slot> slots_ VANTREL_GUARDED_BY(mutex_);
  std::size_t started_ VANTREL_GUARDED_BY(mutex_) = 0;
  std::size_t taken_ VANTREL_GUARDED_BY(mutex_) = 0;
  std::uint64_t window_bytes_ VANTREL_GUARDED_BY(mutex_) = 0;
  std::uint32_t unreadable_ VANTREL_GUARDED_BY(mutex_) = 0;
  bool read_only_ VANTREL_GUARDED_BY(mutex_) = false;
  bool stopping_ VANTREL_GUARDED_BY(mutex_) = false;
  // Started last, joined by the destructor.
  std::vector<std::thread> workers_;
};

}  // namespace collector_sync::assemble_units
