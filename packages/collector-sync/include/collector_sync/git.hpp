// What git reports about a transcript's working directory, asked once per directory
// and sync cycle.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel_platform/locking.hpp"

namespace collector_sync::git {

struct GitMetadata {
  std::string toplevel;  // as git prints it; empty only for the facts a Codex transcript states
  std::optional<std::string> remote_url;  // remote "origin", trimmed, not normalised
  std::optional<std::string> branch;      // absent on a detached head

  bool operator==(const GitMetadata&) const = default;
};

// One cycle's memory of look-ups; an absent answer (no repository, or git gave none) is
// remembered like a positive one. The first answer for a directory wins. Thread-safe.
class GitRemoteCache {
 public:
  GitRemoteCache() = default;
  GitRemoteCache(const GitRemoteCache&) = delete;
  GitRemoteCache& operator=(const GitRemoteCache&) = delete;

  // Outer nullopt: not looked up yet. Otherwise the stored answer.
  std::optional<std::optional<GitMetadata>> peek(std::string_view dir) const VANTREL_EXCLUDES(mutex_);

  // Stores `answer` unless the directory already has one; returns what is stored.
  std::optional<GitMetadata> freeze(std::string_view dir, std::optional<GitMetadata> answer)
      VANTREL_EXCLUDES(mutex_);

 private:
  mutable vantrel_platform::locking::Mutex mutex_;
  std::unordered_map<std::string, std::optional<GitMetadata>> entries_ VANTREL_GUARDED_BY(mutex_);
};

inline constexpr std::chrono::milliseconds kGitTimeout{5000};

// How git is started: the program (a name is looked up on the absolute entries of PATH
// only; one with a slash is used as given) and the one time limit for each query.
struct GitCommand {
  std::string program = "git";
  std::chrono::milliseconds timeout = kGitTimeout;

  // The default command with git already looked up, for a cycle to resolve it once; the
  // name stays when PATH has no git.
  static GitCommand resolved();
};

// Runs each argument list as its own git child in `dir`, all at once, and waits for
// all of them under one time limit. Per query: the trimmed standard output, or nothing
// when git cannot be found or started, fails, times out (the child is killed and
// reaped), prints output that is not UTF-8 or prints nothing.
std::vector<std::optional<std::string>> run_git_queries(std::string_view dir,
                                                        const std::vector<std::vector<std::string>>& queries,
                                                        const GitCommand& command = {});

std::optional<std::string> run_git(std::string_view dir, const std::vector<std::string>& args,
                                   const GitCommand& command = {});

// The repository of `dir` (top level, origin URL, branch), from the cache when `dir` was
// looked up before in this cycle. Never fails.
std::optional<GitMetadata> lookup_git_metadata(GitRemoteCache& cache, std::string_view dir,
                                               const GitCommand& command = {});

}  // namespace collector_sync::git
