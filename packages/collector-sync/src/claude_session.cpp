#include "collector_sync/claude_session.hpp"

#include <algorithm>
#include <string>

#include "collector_contracts/utf8.hpp"
#include "collector_parser/timestamp.hpp"

namespace collector_sync::claude_session {

namespace utf8 = collector_contracts::utf8;

namespace json = collector_contracts::json;

std::optional<std::string_view> string_value(const json::Value* value) {
  const auto text = json::text(value);
  if (!text) return std::nullopt;
  const std::string_view trimmed = utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::int64_t> earliest_timestamp(const std::vector<json::Value>& records) {
  std::optional<std::int64_t> earliest;
  for (const auto& record : records) {
    if (record.if_object() == nullptr) continue;
    const auto text = json::text(json::get(record, "timestamp"));
    if (!text) continue;
    const auto ms = collector_parser::timestamp::rfc3339_to_epoch_ms(*text);
    if (ms && (!earliest || *ms < *earliest)) earliest = ms;
  }
  return earliest;
}

collector_parser::SessionFields claude_session_fields(const std::vector<json::Value>& records) {
  collector_parser::SessionFields fields;
  std::optional<std::string_view> session_id, agent_id, cwd, branch;
  // Each field is taken from the first record that has it, independently of the others.
  const auto take_first = [](std::optional<std::string_view>& slot, const json::Value& record,
                             const char* key) {
    if (!slot) slot = string_value(json::get(record, key));
  };
  for (const auto& record : records) {
    if (record.if_object() == nullptr) continue;
    take_first(session_id, record, "sessionId");
    take_first(agent_id, record, "agentId");
    take_first(cwd, record, "cwd");
    take_first(branch, record, "gitBranch");
  }
  fields.session_id = std::string(session_id.value_or(""));
  fields.agent_id = std::string(agent_id.value_or(""));
  if (cwd) fields.cwd = std::string(*cwd);
  if (branch) fields.git_branch = std::string(*branch);
  fields.started_at_ms = earliest_timestamp(records);
  return fields;
}

std::int64_t agent_depth_from_transcript_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.substr(start, end - start) == "subagents") return 1;
    start = end + 1;
  }
  return 0;
}

}  // namespace collector_sync::claude_session
