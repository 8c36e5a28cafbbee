#include "collector_sync/assemble_units.hpp"

#include "collector_contracts/utf8.hpp"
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

// The transcript as the walk saw it: a regular file, read up to the size the walk
// recorded (the cursor stores that size), never through a link put in its place. The
// text lives in `storage`.
Result<std::string_view> read_transcript_file(const discovery::DiscoveredFile& file,
                                              std::pmr::memory_resource& storage) {
  const vantrel_platform::file::ReadOptions options{file.size, vantrel_platform::file::Oversize::Truncate,
                                                    false};
  auto read = vantrel_platform::file::read_regular_file(file.path, options, storage);
  if (!read) return to_error(read.error()).context("read " + file.path);
  return *read;
}

}  // namespace

std::string_view last_path_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::vector<json::Value> read_transcript(std::string_view text, std::pmr::memory_resource* resource) {
  std::vector<json::Value> records;
  // Each thread keeps its parser, whose buffers have grown to the longest line it read.
  thread_local json::Parser parser(kMaxNesting);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (utf8::is_blank(line)) continue;
    if (auto value = parser.parse(line, resource)) records.push_back(std::move(*value));
  }
  return records;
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
  // The text and the records parsed from it live in the unit's arena.
  auto storage = std::make_shared<vantrel_platform::memory::Arena>(blocks);
  auto bytes = read_transcript_file(file, *storage);
  if (!bytes) return std::move(bytes).error();
  const std::string_view text = *bytes;

  sync_cycle::SyncUnit unit;
  unit.storage = std::move(storage);
  unit.records = read_transcript(text, unit.storage.get());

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
      sync_cycle::UnitCursor::File{file.path, file.mtime_ms, file.size, discovery::head_hash_of_bytes(text)};
  return unit;
}

}  // namespace collector_sync::assemble_units
