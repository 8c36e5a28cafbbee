// Threads: a cycle's assembly workers share its GitRemoteCache. Its mutex guards the
// entries and is taken alone; git runs outside it, so two workers may ask about one
// directory at once, and the first answer stored is the one both keep.
#include "collector_sync/git.hpp"

#include <sys/stat.h>

#include "collector_contracts/utf8.hpp"
#include "vantrel_platform/process.hpp"

namespace collector_sync::git {

namespace cerr = collector_contracts::error;
namespace process = vantrel_platform::process;
namespace utf8 = collector_contracts::utf8;
using vantrel_platform::locking::Lock;

std::optional<std::optional<GitMetadata>> GitRemoteCache::peek(std::string_view dir) const {
  const Lock lock(mutex_);
  const auto it = entries_.find(std::string(dir));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<GitMetadata> GitRemoteCache::freeze(std::string_view dir, std::optional<GitMetadata> answer) {
  const Lock lock(mutex_);
  const auto [it, inserted] = entries_.try_emplace(std::string(dir), std::move(answer));
  return it->second;
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> answer_of(cerr::Result<process::Finished>& run) {
  if (!run || !run->succeeded()) return std::nullopt;
  if (!utf8::is_valid(run->output)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(run->output);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

GitCommand GitCommand::resolved() {
  GitCommand command;
  if (auto found = process::find_program(command.program)) command.program = std::move(found).value();
  return command;
}

std::vector<std::optional<std::string>> run_git_queries(std::string_view dir_text,
                                                        const std::vector<std::vector<std::string>>& queries,
                                                        const GitCommand& command) {
  std::vector<std::optional<std::string>> results(queries.size());
  const std::string dir(dir_text);
  // The directory comes from a transcript: git is run there only when it really is one.
  if (dir.empty() || dir.find('\0') != std::string::npos || !is_directory(dir)) return results;
  // Looked up once for all queries, and only on the absolute entries of PATH.
  auto program = process::find_program(command.program);
  if (!program) return results;

  std::vector<process::Command> commands;
  commands.reserve(queries.size());
  for (const auto& args : queries) {
    commands.push_back(process::Command{*program, args, std::filesystem::path(dir)});
  }
  auto runs = process::run_and_capture_all(commands, command.timeout);
  for (std::size_t i = 0; i < runs.size(); ++i) results[i] = answer_of(runs[i]);
  return results;
}

std::optional<std::string> run_git(std::string_view dir, const std::vector<std::string>& args,
                                   const GitCommand& command) {
  return run_git_queries(dir, {args}, command).front();
}

std::optional<GitMetadata> lookup_git_metadata(GitRemoteCache& cache, std::string_view dir,
                                               const GitCommand& command) {
  if (auto known = cache.peek(dir)) return std::move(*known);
  auto answers = run_git_queries(dir,
                                 {{"rev-parse", "--show-toplevel"},
                                  {"rev-parse", "--abbrev-ref", "HEAD"},
                                  {"config", "--get", "remote.origin.url"}},
                                 command);
  std::optional<GitMetadata> answer;
  if (answers[0]) {
    GitMetadata metadata;
    metadata.toplevel = std::move(*answers[0]);
    metadata.remote_url = std::move(answers[2]);
    // git names a detached head "HEAD".
    if (answers[1] && *answers[1] != "HEAD") metadata.branch = std::move(answers[1]);
    answer = std::move(metadata);
  }
  return cache.freeze(dir, std::move(answer));
}

}  // namespace collector_sync::git
