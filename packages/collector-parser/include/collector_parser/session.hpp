// The per-unit inputs of the parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector_contracts/facts.hpp"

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

// Copies the session's fields that every message fact carries: the session id and start
// time, the agent id and the repository fields. The depth stays the emitter's choice.
inline void fill_session_fields(collector_contracts::facts::AgentMessageFact& fact,
                                const SessionContext& context) {
  fact.vendor_session_id = context.vendor_session_id;
  fact.agent_id = context.agent_id;
  fact.normalized_git_remote = context.normalized_git_remote;
  fact.repo_path_fallback = context.repo_path_fallback;
  fact.git_branch = context.git_branch;
  fact.git_head_sha = context.git_head_sha;
  fact.vendor_started_at = context.vendor_started_at;
}

}  // namespace collector_parser
