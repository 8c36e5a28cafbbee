// The session header of a Codex transcript, with the repository facts it states itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"
#include "collector_sync/git.hpp"

namespace collector_sync::codex_session {

struct CodexSession {
  collector_parser::SessionFields fields;
  // The transcript's own repository facts: present when its git object names a
  // repository URL or a branch; `toplevel` is the working directory (or empty).
  std::optional<git::GitMetadata> git;
  std::optional<std::string> head_commit;

  bool operator==(const CodexSession&) const = default;
};

// From the payload of the first "session_meta" record.
CodexSession codex_session_fields(const std::vector<collector_contracts::json::Value>& records);

}  // namespace collector_sync::codex_session
