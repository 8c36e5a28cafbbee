/*
 * Turns Claude tool calls that act on a file into file event facts. It visits every message
 * content block through emit_claude_tools::for_each_message_block. Each tool_use block naming
 * Read, Write, Edit or MultiEdit with a file_path input gives one fact, with the path made
 * relative to the session's repo root.
 */
#include "collector_parser/emit_claude_files.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collector_parser/emit_claude_tools.hpp"
#include "collector_parser/paths.hpp"
#include "collector_parser/timestamp.hpp"

namespace collector_parser::emit_claude_files {

namespace json = collector_contracts::json;
using collector_contracts::enums::FileOperation;
using collector_contracts::facts::AgentFileEventFact;

namespace {

// Tool names compare exactly: "read" is not the Read tool.
std::optional<FileOperation> operation_of(std::optional<std::string_view> name) {
  // A missing name compares unequal to every literal, so it gives no operation.
  if (name == "Read") return FileOperation::Read;
  if (name == "Write") return FileOperation::Write;
  // MultiEdit is recorded as an ordinary edit.
  if (name == "Edit" || name == "MultiEdit") return FileOperation::Edit;
  return std::nullopt;
}

}  // namespace

std::vector<AgentFileEventFact> claude_file_facts(std::span<const json::Value> records,
                                                  const SessionContext& context) {
  std::vector<AgentFileEventFact> facts;
  emit_claude_tools::for_each_message_block(
      records, [&](const json::Value& record, std::string_view message_id, const json::Value& block,
                   std::int64_t index) {
        if (json::text(json::get(block, "type")) != "tool_use") return;
        const auto operation = operation_of(json::text(json::get(block, "name")));
        if (!operation) return;
        const auto file_path = json::text(json::get(json::get(block, "input"), "file_path"));
        // Calls without a text file_path give no fact.
        if (!file_path) return;
        AgentFileEventFact fact;
        fact.vendor_session_id = context.vendor_session_id;
        fact.vendor_message_id = std::string(message_id);
        // The block's index within its message, as passed by the walker, tells apart several file
        // calls in one message.
        fact.source_block_index = index;
        // How a path outside repo_root is written is left to paths::relativize_repo_path.
        fact.normalized_repo_path = paths::relativize_repo_path(context.repo_root, *file_path);
        fact.operation = *operation;
        fact.event_at =
            timestamp::event_at(json::text(json::get(record, "timestamp")), context.vendor_started_at);
        facts.push_back(std::move(fact));
      });
  return facts;
}

}  // namespace collector_parser::emit_claude_files
