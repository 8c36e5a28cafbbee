/*
 * Turns Cursor tool blocks that touch a file into file events, mapping the tool name to an
 * operation and the block's path to a repo-relative one, numbered in the order they are emitted.
 */
#include "collector_parser/emit_cursor_files.hpp"

#include <string>

#include "collector_parser/cursor_records.hpp"
#include "collector_parser/paths.hpp"
#include "collector_parser/text.hpp"

namespace collector_parser::emit_cursor_files {

namespace json = collector_contracts::json;
using collector_contracts::enums::FileOperation;
using collector_contracts::facts::AgentFileEventFact;

// Substring tests on the lowercased name run in order, so the first family that matches wins:
// "Delete_File" is Delete, a name holding both "new_file" and "write" is Create, and a name with
// none of the words gives nothing.
std::optional<FileOperation> operation_of(std::string_view tool_name) {
  const std::string name = text::ascii_lower(tool_name);
  const auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  if (has("delete")) return FileOperation::Delete;
  if (has("create") || has("new_file")) return FileOperation::Create;
  if (has("edit") || has("search_replace") || has("write")) return FileOperation::Edit;
  if (has("read_file")) return FileOperation::Read;
  return std::nullopt;
}

std::vector<AgentFileEventFact> cursor_file_facts(std::span<const json::Value> records,
                                                  const SessionContext& context) {
  std::vector<AgentFileEventFact> facts;
  for (const json::Value& record : records) {
    const auto block = cursor_records::tool_block(record);
    if (!block) continue;
    const auto operation = operation_of(block->name);
    if (!operation || !block->path) continue;
    AgentFileEventFact fact;
    fact.vendor_session_id = cursor_records::session_id(record, context);
    fact.vendor_message_id = cursor_records::message_id(record);
    // The index counts facts emitted, so skipped records leave no gaps.
    fact.source_block_index = static_cast<std::int64_t>(facts.size());
    fact.normalized_repo_path = paths::relativize_repo_path(context.repo_root, *block->path);
    fact.operation = *operation;
    fact.event_at = cursor_records::event_at(record, context);
    facts.push_back(std::move(fact));
  }
  return facts;
}

}  // namespace collector_parser::emit_cursor_files
