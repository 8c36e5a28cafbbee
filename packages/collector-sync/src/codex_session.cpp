#include "collector_sync/codex_session.hpp"

#include "collector_contracts/utf8.hpp"
#include "collector_parser/timestamp.hpp"
#include "collector_sync/claude_session.hpp"

namespace collector_sync::codex_session {

namespace utf8 = collector_contracts::utf8;

namespace json = collector_contracts::json;
using claude_session::string_value;

namespace {

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

CodexSession codex_session_fields(const std::vector<json::Value>& records) {
  CodexSession session;
  const json::Value* payload = nullptr;
  for (const auto& record : records) {
    if (record.if_object() == nullptr || json::text(json::get(record, "type")) != "session_meta") continue;
    payload = json::get(record, "payload");
    break;
  }
  if (payload == nullptr || payload->if_object() == nullptr) {
    session.fields.started_at_ms = claude_session::earliest_timestamp(records);
    return session;
  }

  const json::Value* git_object = json::get(payload, "git");
  if (git_object != nullptr && git_object->if_object() == nullptr) git_object = nullptr;
  auto repository_url = owned(string_value(json::get(git_object, "repository_url")));
  auto branch = owned(string_value(json::get(git_object, "branch")));
  session.head_commit = owned(string_value(json::get(git_object, "commit_hash")));

  auto& fields = session.fields;
  fields.cwd = owned(string_value(json::get(payload, "cwd")));
  if (const auto id = json::text(json::get(payload, "id"))) fields.session_id = std::string(utf8::trim(*id));
  fields.git_branch = branch;
  const auto own_time = json::text(json::get(payload, "timestamp"));
  fields.started_at_ms =
      own_time ? collector_parser::timestamp::rfc3339_to_epoch_ms(*own_time) : std::nullopt;
  if (!fields.started_at_ms) fields.started_at_ms = claude_session::earliest_timestamp(records);

  if (repository_url || branch) {
    session.git = git::GitMetadata{fields.cwd.value_or(""), std::move(repository_url), std::move(branch)};
  }
  return session;
}

}  // namespace collector_sync::codex_session
