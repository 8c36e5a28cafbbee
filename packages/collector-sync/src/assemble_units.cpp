// Threads, and what each owns:
// - The stage thread, the caller of AssemblyFeed's next() and finish(): it starts the
//   workers (the constructor) and joins them (the destructor), and takes the finished
//   units in selection order.
// - The assembly workers, up to assembly_workers() of them: each reads, assembles and
//   parses the file it started, with a JSON parser of its own (thread-local). The feed's
//   mutex guards the slots, the counts of files started and taken, the window's bytes,
//   the unreadable count and the read-only and stop flags; no worker holds it while it
//   reads a file or asks git.
// - Shared by the workers, each behind a lock of its own: the cycle's git cache and the
//   block pool the arenas come from. The files and the git command are set at
//   construction and only read.
#include "collector_sync/assemble_units.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "collector_contracts/utf8.hpp"
#include "collector_parser/emit_claude_tools.hpp"
#include "collector_sync/claude_session.hpp"
#include "collector_sync/codex_session.hpp"
#include "collector_sync/git_remote.hpp"
#include "vantrel_platform/file.hpp"

namespace collector_sync::assemble_units {

namespace utf8 = collector_contracts::utf8;

namespace json = collector_contracts::json;
using collector_contracts::enums::AgentSource;
using collector_contracts::error::Error;
using collector_contracts::error::Result;

namespace {

using vantrel_platform::locking::Lock;
using vantrel_platform::memory::Block;
using vantrel_platform::memory::BlockPool;
using vantrel_platform::memory::take_block;

// Turns lines into records: one per line that holds a JSON value. A line cut by a
// newline loses a trailing '\r'; the last line, without one, keeps it.
class RecordLines {
 public:
  RecordLines(std::pmr::memory_resource* resource, const json::Pruning* pruning)
      : resource_(resource), pruning_(pruning) {}

  void line(std::string_view line, bool ended) {
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (utf8::is_blank(line)) return;
    // Each thread keeps its parser, whose buffers have grown to the longest line it read.
    thread_local json::Parser parser(kMaxNesting);
    auto value =
        pruning_ == nullptr ? parser.parse(line, resource_) : parser.parse_pruned(line, *pruning_, resource_);
    if (value) records_.push_back(std::move(*value));
  }

  std::vector<json::Value> take() { return std::move(records_); }

 private:
  std::pmr::memory_resource* resource_;
  const json::Pruning* pruning_;
  std::vector<json::Value> records_;
};

// The room a transcript is read into, a piece at a time: a block of the cycle's pool (or
// of its own without one), larger only while a line does not fit, and given back when
// the file is read.
// A std::string buffer in the same loop over it: BM_FirstCycleAlone 1.204x peak (ed94684, 9 pairs).
// The same over it: BM_FirstCycleLargeFilesAlone 1.105x peak (ed94684, 9 pairs).
class ReadRoom {
 public:
  explicit ReadRoom(BlockPool* pool)
      : pool_(pool), block_(take_block(pool, vantrel_platform::memory::kBlockBytes)) {}
  ReadRoom(const ReadRoom&) = delete;
  ReadRoom& operator=(const ReadRoom&) = delete;
  ~ReadRoom() {
    if (pool_ != nullptr) pool_->give_back(std::move(block_));
  }

  [[nodiscard]] char* data() const { return block_.data(); }
  [[nodiscard]] std::size_t capacity() const { return block_.capacity(); }

  // Twice the room, the first `keep` bytes moved along.
  void grow(std::size_t keep) {
    Block larger = take_block(pool_, 2 * block_.capacity());
    std::memcpy(larger.data(), block_.data(), keep);
    std::swap(block_, larger);
    if (pool_ != nullptr) pool_->give_back(std::move(larger));
  }

 private:
  BlockPool* pool_;
  Block block_;
};

struct TranscriptRead {
  std::vector<json::Value> records;
  std::string head_hash;
};

// The transcript as the walk saw it: a regular file, read up to the size the walk
// recorded (the cursor stores that size), never through a link put in its place. Its
// text is parsed line by line as it is read and never held whole; the records live in
// `storage`.
Result<TranscriptRead> read_transcript_file(const discovery::DiscoveredFile& file,
                                            std::pmr::memory_resource* storage, const json::Pruning* pruning,
                                            BlockPool* blocks) {
  const vantrel_platform::file::ReadOptions options{file.size, vantrel_platform::file::Oversize::Truncate,
                                                    false};
  auto reader = vantrel_platform::file::RegularFileReader::open(file.path, options);
  if (!reader) return to_error(reader.error()).context("read " + file.path);
  RecordLines lines(storage, pruning);
  std::string head;
  ReadRoom room(blocks);
  std::size_t start = 0;   // where the line not yet ended begins
  std::size_t filled = 0;  // the bytes read into the room
  for (;;) {
    if (filled == room.capacity()) {
      if (start == 0) {
        room.grow(filled);
      } else {
        std::memmove(room.data(), room.data() + start, filled - start);
        filled -= start;
        start = 0;
      }
    }
    auto read = reader->read(room.data() + filled, room.capacity() - filled);
    if (!read) return to_error(read.error()).context("read " + file.path);
    if (*read == 0) break;
    const std::string_view piece(room.data() + filled, *read);
    if (head.size() < discovery::kHeadReadBytes) {
      head.append(piece.substr(0, discovery::kHeadReadBytes - head.size()));
    }
    // Only the new bytes are searched: the line's start held no newline.
    const char* scan = piece.data();
    filled += *read;
    const char* const end = room.data() + filled;
    while (const void* found = std::memchr(scan, '\n', static_cast<std::size_t>(end - scan))) {
      const char* newline = static_cast<const char*>(found);
      lines.line(
          std::string_view(room.data() + start, static_cast<std::size_t>(newline - room.data()) - start),
          true);
      start = static_cast<std::size_t>(newline - room.data()) + 1;
      scan = newline + 1;
    }
  }
  if (start < filled) lines.line(std::string_view(room.data() + start, filled - start), false);
  return TranscriptRead{lines.take(), discovery::head_hash_of_bytes(head)};
}

}  // namespace

std::string_view last_path_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

const json::Pruning* record_pruning(AgentSource source) {
  return source == AgentSource::Claude ? &collector_parser::emit_claude_tools::kRecordPruning : nullptr;
}

std::vector<json::Value> read_transcript(std::string_view text, std::pmr::memory_resource* resource,
                                         const json::Pruning* pruning) {
  RecordLines lines(resource, pruning);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.line(text.substr(0, end), end != std::string_view::npos);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines.take();
}

collector_parser::SessionContext build_session_context(const collector_parser::SessionFields& fields,
                                                       std::string_view transcript_path,
                                                       const std::optional<git::GitMetadata>& git,
                                                       std::string_view head_commit) {
  collector_parser::SessionContext context;
  context.vendor_started_at = fields.started_at_ms;
  context.vendor_session_id = fields.session_id;
  context.agent_depth = claude_session::agent_depth_from_transcript_path(transcript_path);
  // A main transcript never carries an agent id, whatever its records say.
  if (context.agent_depth != 0) context.agent_id = fields.agent_id;
  if (git && git->remote_url)
    context.normalized_git_remote = git_remote::normalize_git_remote(*git->remote_url);
  if (git && git->branch) {
    context.git_branch = *git->branch;
  } else if (fields.git_branch) {
    context.git_branch = *fields.git_branch;
  }
  context.git_head_sha = std::string(head_commit);
  if (git) context.repo_root = git->toplevel;
  const std::string_view base = git && !git->toplevel.empty() ? std::string_view(git->toplevel)
                                : fields.cwd                  ? std::string_view(*fields.cwd)
                                                              : std::string_view();
  context.repo_path_fallback = std::string(last_path_component(base));
  return context;
}

Result<sync_cycle::SyncUnit> assemble_sync_unit(const discovery::DiscoveredFile& file, AgentSource source,
                                                git::GitRemoteCache& cache,
                                                const git::GitCommand& git_command,
                                                vantrel_platform::memory::BlockPool* blocks) {
  // The records parsed from the text live in the unit's arena.
  auto storage = std::make_shared<vantrel_platform::memory::Arena>(blocks);
  auto read = read_transcript_file(file, storage.get(), record_pruning(source), blocks);
  if (!read) return std::move(read).error();

  sync_cycle::SyncUnit unit;
  unit.storage = std::move(storage);
  unit.records = std::move(read->records);

  collector_parser::SessionFields fields;
  std::optional<git::GitMetadata> git;
  std::string head_commit;
  bool git_known = false;
  if (source == AgentSource::Codex) {
    auto codex = codex_session::codex_session_fields(unit.records);
    fields = std::move(codex.fields);
    head_commit = codex.head_commit.value_or("");
    // A transcript that states its repository is believed; git is not asked.
    if (codex.git) {
      git = std::move(codex.git);
      git_known = true;
    }
  } else {
    fields = claude_session::claude_session_fields(unit.records);
  }
  if (!git_known && fields.cwd) git = git::lookup_git_metadata(cache, *fields.cwd, git_command);

  unit.context = build_session_context(fields, file.path, git, head_commit);
  unit.cursor.value =
      sync_cycle::UnitCursor::File{file.path, file.mtime_ms, file.size, std::move(read->head_hash)};
  return unit;
}

namespace {

constexpr std::size_t kMaxAssemblies = 16;
constexpr std::size_t kMinAssemblies = 4;
// Units prepared ahead of the batch builder: at most this many per worker, holding at
// most this many bytes of transcript (a larger file is still taken, alone).
constexpr std::size_t kWindowUnitsPerWorker = 4;
constexpr std::uint64_t kWindowBytes = 32ULL * 1024 * 1024;

}  // namespace

// Reading and parsing keep a core busy, and the batch builder, the cursor writer and the
// uploads want theirs too: beyond about half the cores more workers made a first cycle no
// faster, only larger (a malloc arena and a record arena each) and busier in the kernel.
// At least a few, so that slow git look-ups do not hold them all.
// 1 worker over 4, on 8 cores: BM_FirstCycleAlone 1.595x wall, 0.79x peak (ed94684, 9 pairs).
// 1 worker over 4, on 8 cores: BM_FirstCycleLargeFilesAlone 1.442x wall, 0.90x peak (ed94684, 9 pairs).
// 2 workers over 4, on 8 cores: BM_FirstCycleAlone 1.103x wall (ed94684, 16 pairs).
// 2 workers over 4, on 8 cores: BM_FirstCycleLargeFilesAlone 1.022x wall (ed94684, 16 pairs).
std::size_t assembly_workers() {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 2, kMinAssemblies, kMaxAssemblies);
}

AssemblyFeed::AssemblyFeed(std::vector<discovery::DiscoveredFile> files, AgentSource source,
                           git::GitRemoteCache& cache, const git::GitCommand& git_command,
                           vantrel_platform::memory::BlockPool& blocks)
    : files_(std::move(files)),
      source_(source),
      cache_(cache),
      git_command_(git_command),
      blocks_(blocks),
      window_units_(kWindowUnitsPerWorker * assembly_workers()),
      slots_(files_.size()) {
  const std::size_t workers = std::min(assembly_workers(), files_.size());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

AssemblyFeed::~AssemblyFeed() {
  {
    const Lock lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::optional<sync_cycle::PreparedUnit> AssemblyFeed::next() {
  Lock lock(mutex_);
  while (taken_ < slots_.size()) {
    while (!slots_[taken_].done) lock.wait(ready_);
    Slot slot = std::move(slots_[taken_]);
    window_bytes_ -= files_[taken_].size;
    ++taken_;
    // One waiting worker is enough: it passes the wake on while the window has room. It
    // is woken once the lock is free, so that it does not wake only to wait for it.
    const bool room = admissible();
    if (slot.unit) {
      lock.unlock();
      if (room) room_.notify_one();
      return std::move(slot.unit);
    }
    if (room) room_.notify_one();
    ++unreadable_;
  }
  return std::nullopt;
}

std::uint32_t AssemblyFeed::finish() {
  {
    const Lock lock(mutex_);
    read_only_ = true;
  }
  while (next()) {
  }
  const Lock lock(mutex_);
  return unreadable_;
}

void AssemblyFeed::work() {
  Lock lock(mutex_);
  while (true) {
    while (!stopping_ && !admissible()) lock.wait(room_);
    if (stopping_ || started_ >= files_.size()) return;
    const std::size_t i = started_++;
    window_bytes_ += files_[i].size;
    const bool read_only = read_only_;
    const bool room = admissible();
    lock.unlock();
    if (room) room_.notify_one();
    Slot slot{true, std::nullopt};
    {
      auto unit = assemble_sync_unit(files_[i], source_, cache_, git_command_, &blocks_);
      if (unit) {
        slot.unit =
            read_only ? sync_cycle::PreparedUnit{{}, unit->cursor} : sync_cycle::prepare_unit(source_, *unit);
      }
    }
    lock.lock();
    slots_[i] = std::move(slot);
    // Only the builder waits for finished units; wake it alone, and only for the one it waits on.
    if (i == taken_) ready_.notify_one();
  }
}

bool AssemblyFeed::admissible() const {
  if (started_ >= files_.size()) return true;
  if (started_ - taken_ >= window_units_) return false;
  return window_bytes_ == 0 || window_bytes_ + files_[started_].size <= kWindowBytes;
}

}  // namespace collector_sync::assemble_units
