// The per-unit inputs of the parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace collector_parser {

// The session header of a Claude Code or Codex transcript.
struct SessionFields {
  std::optional<std::int64_t> started_at_ms;
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> cwd;
  std::optional<std::string> git_branch;

  bool operator==(const SessionFields&) const = default;
};

// Everything the parser knows about a unit besides its records; read-only to every emitter.
struct SessionContext {
  std::optional<std::int64_t> vendor_started_at;
  std::string vendor_session_id;
  std::string agent_id;  // "" for a main transcript
  std::string normalized_git_remote;
  std::string repo_path_fallback;
  std::string git_branch;
  std::string git_head_sha;
  std::string repo_root;  // "" when no repository is known
  std::int64_t agent_depth = 0;

  bool operator==(const SessionContext&) const = default;
};

}  // namespace collector_parser
