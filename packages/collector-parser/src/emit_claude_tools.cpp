/*
 * Builds tool event facts from a Claude transcript. A first pass indexes every tool_result block
 * by its tool_use_id. Each result carries outcome details read from the toolUseResult of the
 * record that holds it. A second pass visits each tool_use block that has an id and looks up its
 * result. tool_fold then folds the call and result into status, duration and error text. The fact
 * also carries a redacted tool name, command signals and any file path. The table is complete
 * before calls are visited, so a result's position in the file does not matter.
 */
#include "collector_parser/emit_claude_tools.hpp"

#include <optional>
#include <string>

#include "collector_parser/paths.hpp"
#include "collector_parser/text.hpp"
#include "collector_parser/timestamp.hpp"
#include "collector_parser/tool_fold.hpp"

namespace collector_parser::emit_claude_tools {

namespace json = collector_contracts::json;
using collector_contracts::enums::ToolStatus;
using collector_contracts::facts::AgentToolEventFact;
using tool_fold::ResultInfo;

namespace {

// Keys point into the records, which outlive the call.
using ResultTable = std::unordered_map<std::string_view, ResultInfo>;

// Reads of `outcome` only what kToolUseResultRead names.
ResultInfo result_info(const json::Value* outcome, const json::Value& block) {
  // Guards the three fixed indexes into kToolUseResultRead used below.
  static_assert(std::size(kToolUseResultRead) == 3);
  ResultInfo info;
  info.duration_ms = json::integer(json::get(outcome, kToolUseResultRead[0]));
  info.interrupted = json::flag(json::get(outcome, kToolUseResultRead[1])).value_or(false);
  // The error flag comes from the result block, not from the record's outcome.
  info.is_error = json::flag(json::get(block, "is_error")).value_or(false);
  const std::string_view stderr_text =
      text::trim(json::text(json::get(outcome, kToolUseResultRead[2])).value_or(""));
  // The trimmed text of the third listed outcome field is preferred. Only when it is empty and the
  // block is flagged as an error is the block's own content text used. Otherwise there is no error
  // text.
  if (!stderr_text.empty()) {
    info.error_text = std::string(stderr_text);
  } else if (info.is_error) {
    info.error_text = tool_fold::result_content_text(block);
  }
  return info;
}

// The last result of an id in the file wins.
ResultTable result_pass(std::span<const json::Value> records) {
  ResultTable results;
  for (const json::Value& record : records) {
    const json::Array* content = json::array(json::get(json::get(record, "message"), "content"));
    if (content == nullptr) continue;
    const json::Value* outcome = json::get(record, "toolUseResult");
    // An outcome that is not an object is treated as absent.
    if (json::object(outcome) == nullptr) outcome = nullptr;
    for (const json::Value& block : *content) {
      if (json::text(json::get(block, "type")) != "tool_result") continue;
      const auto id = json::text(json::get(block, "tool_use_id"));
      if (!id) continue;
      // Every result block in one record shares that record's outcome.
      results.insert_or_assign(*id, result_info(outcome, block));
    }
  }
  return results;
}

AgentToolEventFact call_fact(const json::Value& record, std::string_view message_id, const json::Value& block,
                             std::int64_t block_index, std::string_view call_id, const ResultTable& results,
                             const SessionContext& context) {
  const auto found = results.find(call_id);
  const tool_fold::FoldedToolEvent folded =
      tool_fold::fold(call_id, found == results.end() ? nullptr : &found->second);

  AgentToolEventFact fact;
  fact.vendor_session_id = context.vendor_session_id;
  fact.vendor_message_id = std::string(message_id);
  fact.tool_use_id = folded.tool_use_id;
  fact.source_block_index = block_index;
  fact.event_at = timestamp::event_at(json::text(json::get(record, "timestamp")), context.vendor_started_at);
  fact.tool_name = tool_fold::redacted_text(fact, json::text(json::get(block, "name")).value_or(""));
  fact.duration_ms = folded.duration_ms;

  const json::Value* input = json::get(block, "input");
  std::optional<std::string_view> error_text;
  // Error text is passed on only for a failed call.
  if (folded.status == ToolStatus::Failure && folded.error_text) error_text = *folded.error_text;
  tool_fold::fill_tool_signals(fact, json::text(json::get(input, "command")), folded.status, error_text);

  if (const auto file_path = json::text(json::get(input, "file_path"))) {
    // At most one path, and only from a file_path input.
    fact.repo_relative_paths.push_back(tool_fold::redacted_repo_path(fact, context.repo_root, *file_path));
  }
  return fact;
}

}  // namespace

std::vector<AgentToolEventFact> claude_tool_facts(std::span<const json::Value> records,
                                                  const SessionContext& context) {
  const ResultTable results = result_pass(records);
  // Most calls have a result: about the list's length, reserved once.
  std::vector<AgentToolEventFact> facts;
  facts.reserve(results.size());
  for_each_message_block(records, [&](const json::Value& record, std::string_view message_id,
                                      const json::Value& block, std::int64_t index) {
    if (json::text(json::get(block, "type")) != "tool_use") return;
    const auto call_id = json::text(json::get(block, "id"));
    // A tool_use block without an id gives no fact.
    if (!call_id) return;
    facts.push_back(call_fact(record, message_id, block, index, *call_id, results, context));
  });
  return facts;
}

}  // namespace collector_parser::emit_claude_tools
