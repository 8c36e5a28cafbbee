/*
 * Turns Codex apply_patch calls into file events, one per file header in the patch.
 * codex_file_facts picks out apply_patch calls, takes the patch (a custom call's input as is,
 * otherwise through patch_text), walks its headers with PatchHeaders and next_patch_header, and
 * builds a fact per header with a repo-relative path and the record's time. Replayed calls emit
 * nothing but still advance the block count.
 */
#include "collector_parser/emit_codex_files.hpp"

#include <string>
#include <utility>

#include "collector_contracts/utf8.hpp"
#include "collector_parser/codex_calls.hpp"
#include "collector_parser/paths.hpp"
#include "collector_parser/regex.hpp"
#include "collector_parser/timestamp.hpp"

namespace collector_parser::emit_codex_files {

namespace json = collector_contracts::json;
using collector_contracts::enums::FileOperation;
using collector_contracts::facts::AgentFileEventFact;

namespace {

const regex::Regex& patch_file_pattern() {
  // Multiline, so each header is one line; group 1 is the verb and group 2 the rest of the line.
  static const regex::Regex pattern("patch file pattern", R"((?m)^\*\*\* (Add|Update|Delete) File: (.+)$)");
  return pattern;
}

// Only the pattern's three verbs reach here, so anything but Add or Update is Delete.
FileOperation operation_of(std::string_view verb) {
  if (verb == "Add") return FileOperation::Create;
  if (verb == "Update") return FileOperation::Edit;
  return FileOperation::Delete;
}

}  // namespace

PatchHeaders::PatchHeaders(std::string_view patch)
    : patch_(patch), offset_(collector_contracts::utf8::is_valid(patch) ? 0 : patch.size()) {}

// Each call resumes at offset_ and moves it past the header found; a failed search pins it to the
// end, so later calls return nothing at once.
std::optional<PatchHeader> next_patch_header(PatchHeaders& walk) {
  const regex::SearchOptions checked{true, nullptr};
  regex::Captures captures;
  while (walk.offset_ < walk.patch_.size() &&
         patch_file_pattern().find_at(walk.patch_, walk.offset_, captures, checked) ==
             regex::Outcome::Match) {
    walk.offset_ = captures.groups[0].end;
    const std::string_view path = collector_contracts::utf8::trim(captures.text(walk.patch_, 2));
    // A header whose path is only whitespace is skipped and the search goes on after it.
    if (path.empty()) continue;
    return PatchHeader{operation_of(captures.text(walk.patch_, 1)), path};
  }
  walk.offset_ = walk.patch_.size();
  return std::nullopt;
}

// Unparsable arguments are the patch itself; a JSON string gives its text, an object its "input"
// text, any other value nothing. The caller owns parsed and keeps it in scope while it uses the
// returned view.
std::optional<std::string_view> patch_text(std::string_view arguments, std::optional<json::Value>& parsed) {
  thread_local json::Parser parser;
  parsed = parser.parse(arguments);
  if (!parsed) return arguments;
  if (const auto whole = json::text(&*parsed)) return whole;
  if (json::object(&*parsed) != nullptr) return json::text(json::get(*parsed, "input"));
  return std::nullopt;
}

std::vector<AgentFileEventFact> codex_file_facts(std::span<const json::Value> records,
                                                 const SessionContext& context,
                                                 const codex_replay::ReplayRange& replay) {
  std::vector<AgentFileEventFact> facts;
  std::int64_t blocks = 0;  // replayed headers keep their places in the count
  std::vector<PatchHeader> headers;
  for (const json::Value& record : records) {
    const json::Value* payload = json::get(record, "payload");
    const auto form = codex_calls::call_form(payload);
    if (!form || json::text(json::get(payload, "name")) != "apply_patch") continue;
    const auto arguments = codex_calls::call_arguments(payload, *form);
    if (!arguments) continue;
    // A custom call's input is the patch itself, never JSON around it.
    std::optional<json::Value> parsed;
    const auto patch = *form == codex_calls::CallForm::Custom ? arguments : patch_text(*arguments, parsed);
    if (!patch) continue;

    const std::int64_t at =
        timestamp::event_at(json::text(json::get(record, "timestamp")), context.vendor_started_at);
    headers.clear();
    PatchHeaders walk(*patch);
    while (const auto header = next_patch_header(walk)) headers.push_back(*header);
    // Headers are gathered first so a replayed call still counts them: if the first call is
    // replayed with two headers, the next live call's first fact gets index 2.
    if (replay.holds(records, record)) {
      blocks += static_cast<std::int64_t>(headers.size());
      continue;
    }
    for (const PatchHeader& header : headers) {
      AgentFileEventFact fact;
      fact.vendor_session_id = context.vendor_session_id;
      fact.source_block_index = blocks++;
      fact.normalized_repo_path = paths::relativize_repo_path(context.repo_root, header.path);
      fact.operation = header.operation;
      fact.event_at = at;
      facts.push_back(std::move(fact));
    }
  }
  return facts;
}

}  // namespace collector_parser::emit_codex_files
