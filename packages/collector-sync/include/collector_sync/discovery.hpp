// Transcript discovery: the walk of a source's root, the change selection against the
// file cursors, and the head hash that fingerprints a transcript's beginning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/error.hpp"
#include "collector_sync/cursor.hpp"

namespace collector_sync::discovery {

// One transcript file as the walk saw it.
struct DiscoveredFile {
  std::string path;  // root joined with the relative names; links not resolved; valid UTF-8
  double mtime_ms = 0;
  std::uint64_t size = 0;

  bool operator==(const DiscoveredFile&) const = default;
};

// The head hash covers this many characters of a transcript.
inline constexpr std::size_t kHeadChars = 4096;
// Enough bytes to hold kHeadChars characters of any valid UTF-8 text.
inline constexpr std::size_t kHeadReadBytes = 16384;

// Every regular file named "*.jsonl" at any depth below `root`, sorted by
// modification time, then by path bytes. A link is followed only at the root itself.
// Never fails: what cannot be read is left out.
std::vector<DiscoveredFile> walk_transcripts(const std::filesystem::path& root);

// walk_transcripts(root).size(), counted from the directory listings' entry types: an
// entry is stat-ed only when its listing gives no type, so a tree of typed entries costs
// one stat (the root's) whatever its size. A file that vanishes while it is counted may
// still count. Never fails.
std::uint64_t count_transcripts(const std::filesystem::path& root);

// "sha256:" and 64 lowercase hex digits over the first kHeadChars characters of `text`.
std::string head_hash(std::string_view text);

// The head hash of raw file bytes: of the longest valid UTF-8 prefix of their first
// kHeadReadBytes bytes. Both the change selection and the unit assembly hash this way,
// so an unchanged file hashes the same in both, even with an invalid byte in it.
std::string head_hash_of_bytes(std::string_view bytes);

// The files, in their given order, that must be read again: modified at or after
// `cutoff_ms` and without a cursor row, or differing from it in size, time or head. A
// file that cannot be opened counts as changed; only the store's failure fails.
cursor::Result<std::vector<DiscoveredFile>> select_changed(std::vector<DiscoveredFile> files,
                                                           cursor::CursorStore& store,
                                                           collector_contracts::enums::AgentSource source,
                                                           std::int64_t cutoff_ms);

}  // namespace collector_sync::discovery
