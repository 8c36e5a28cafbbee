/*
 * Builds tool-use events from Codex call records, with the bounded, redacted excerpts and
 * exit-code parsing they rely on. codex_tool_facts first indexes every call output by call_id,
 * then for each call record builds a fact with its name, time, shell command for exec_command
 * calls, the exit code and status read from the matching output, and a duration when both records
 * carry their own times. The command, status and error text then go to
 * tool_fold::fill_tool_signals. Replayed calls are counted but emit nothing.
 */
#include "collector_parser/emit_codex_tools.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "collector_contracts/saturating.hpp"
#include "collector_parser/codex_calls.hpp"
#include "collector_parser/regex.hpp"
#include "collector_parser/timestamp.hpp"
#include "collector_parser/tool_fold.hpp"

namespace collector_parser::emit_codex_tools {

// Redacts the whole text, then cuts it to at most limit bytes, backing up over UTF-8 continuation
// bytes so no character is split: with limit 5 and a two-byte character at bytes 4 and 5, the cut
// lands at 4. A missing text gives an empty result, and a limit of 0 empties any text.
redaction::RedactionResult excerpt(std::optional<std::string_view> text, std::size_t limit) {
  if (!text) return {};
  redaction::RedactionResult result = redaction::redact_field(*text);
  if (result.text.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(result.text[cut]) & 0xC0) == 0x80) --cut;
    result.text.resize(cut);
  }
  return result;
}

ToolExcerpts tool_excerpts(std::optional<std::string_view> command,
                           std::optional<std::string_view> error_text, std::string_view path_hint,
                           std::string_view pattern_hint) {
  ToolExcerpts out;
  redaction::RedactionResult command_part = excerpt(command, kCommandExcerptLimit);
  redaction::RedactionResult error_part = excerpt(error_text, kErrorExcerptLimit);
  const std::size_t used = command_part.text.size() + error_part.text.size();
  // Command and error are capped by their own limits; the two hints share what they leave of
  // kExcerptBudget, path first, each also capped by kNavigationHintLimit, so a command and error
  // that fill the budget leave both hints empty.
  std::size_t remaining = used >= kExcerptBudget ? 0 : kExcerptBudget - used;
  redaction::RedactionResult path_part = excerpt(path_hint, std::min(remaining, kNavigationHintLimit));
  remaining = path_part.text.size() >= remaining ? 0 : remaining - path_part.text.size();
  redaction::RedactionResult pattern_part = excerpt(pattern_hint, std::min(remaining, kNavigationHintLimit));

  // The counts come from redacting the full texts, so they include findings in parts later cut
  // off.
  out.dropped_sensitive =
      static_cast<std::int64_t>(command_part.count) + error_part.count + path_part.count + pattern_part.count;
  out.command_excerpt = std::move(command_part.text);
  out.error_excerpt = std::move(error_part.text);
  out.navigation_path_hint = std::move(path_part.text);
  out.navigation_pattern_hint = std::move(pattern_part.text);
  return out;
}

namespace {

namespace json = collector_contracts::json;
using collector_contracts::enums::ToolStatus;
using collector_contracts::facts::AgentToolEventFact;

const regex::Regex& exit_code_pattern() {
  // Case-insensitive and multiline: a whole line naming the code, with optional trailing spaces or
  // tabs; group 1 is the signed digits.
  static const regex::Regex pattern("exit code pattern", R"((?im)^Process exited with code (-?\d+)[ \t]*$)");
  return pattern;
}

// Keys point into the records, which outlive the call.
using OutputTable = std::unordered_map<std::string_view, const json::Value*>;

// With several outputs for one call_id, insert_or_assign keeps the last.
OutputTable output_pass(std::span<const json::Value> records) {
  OutputTable outputs;
  for (const json::Value& record : records) {
    const json::Value* payload = json::get(record, "payload");
    if (!codex_calls::is_call_output(payload)) continue;
    const auto call_id = json::text(json::get(payload, "call_id"));
    if (call_id) outputs.insert_or_assign(*call_id, &record);
  }
  return outputs;
}

// The output is either text or an object whose own "output" holds the text.
std::optional<std::string_view> output_text(const json::Value& record) {
  const json::Value* output = json::get(json::get(record, "payload"), "output");
  if (json::object(output) != nullptr) output = json::get(output, "output");
  return json::text(output);
}

// The shell command of an "exec_command" call: its JSON arguments' "cmd" text.
std::optional<std::string> exec_command(std::optional<std::string_view> arguments) {
  if (!arguments) return std::nullopt;
  thread_local json::Parser parser;
  const auto parsed = parser.parse(*arguments);
  if (!parsed) return std::nullopt;
  const auto command = json::text(json::get(*parsed, "cmd"));
  if (!command) return std::nullopt;
  return std::string(*command);
}

// Nothing when the record has no timestamp text; otherwise whatever rfc3339_to_epoch_ms gives.
std::optional<std::int64_t> own_time(const json::Value& record) {
  const auto time = json::text(json::get(record, "timestamp"));
  if (!time) return std::nullopt;
  return timestamp::rfc3339_to_epoch_ms(*time);
}

// Only a line that starts with "P" or "p" can match, so the pattern is tried there alone:
// outputs are large and such lines are few.
regex::Candidate exit_line_start(std::string_view text, std::size_t from) {
  // from may fall mid-line; such a position is passed over to the next line start.
  std::size_t at = from;
  while (at < text.size()) {
    if ((at == 0 || text[at - 1] == '\n') && (text[at] == 'P' || text[at] == 'p')) return {at, at + 1};
    at = text.find('\n', at);
    if (at == std::string_view::npos) break;
    ++at;
  }
  return {};
}

}  // namespace

std::optional<std::int64_t> exit_code(std::string_view output) {
  const regex::SearchOptions options{false, exit_line_start};
  std::optional<std::int64_t> code;
  // The callback returns true to go on to the next line and false to stop at the first code that
  // fits in int64: for the lines "Process exited with code 99999999999999999999" then "process
  // exited with code -1", the result is -1.
  exit_code_pattern().for_each(
      output,
      [&](const regex::Captures& captures) {
        const std::string_view digits = captures.text(output, 1);
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size())
          return true;  // beyond int64: next line
        code = value;
        return false;
      },
      options);
  // The search stops at the first code, so a search that fails has found none.
  return code;
}

std::vector<AgentToolEventFact> codex_tool_facts(std::span<const json::Value> records,
                                                 const SessionContext& context,
                                                 const codex_replay::ReplayRange& replay) {
  const OutputTable outputs = output_pass(records);
  std::vector<AgentToolEventFact> facts;
  std::int64_t calls = 0;  // replayed calls keep their places in the count
  for (const json::Value& record : records) {
    const json::Value* payload = json::get(record, "payload");
    const auto form = codex_calls::call_form(payload);
    if (!form) continue;
    const auto call_id = json::text(json::get(payload, "call_id"));
    if (!call_id) continue;
    // The index is taken before the replay check, so live calls keep the positions they have in
    // the full record list.
    const std::int64_t index = calls++;
    if (replay.holds(records, record)) continue;

    AgentToolEventFact fact;
    fact.vendor_session_id = context.vendor_session_id;
    fact.tool_use_id = std::string(*call_id);
    fact.source_block_index = index;
    const auto call_time = own_time(record);
    // Without its own time the call takes the session start, or 0 when that is missing too.
    fact.event_at = call_time.value_or(context.vendor_started_at.value_or(0));
    const std::string_view name = json::text(json::get(payload, "name")).value_or("");
    fact.tool_name = tool_fold::redacted_text(fact, name);

    const std::optional<std::string> command = name == "exec_command"
                                                   ? exec_command(codex_calls::call_arguments(payload, *form))
                                                   : std::optional<std::string>();

    // Status stays Unknown without a matching output or exit line; code 0 is Success, any other is
    // Failure, and then the whole output is the error text.
    ToolStatus status = ToolStatus::Unknown;
    std::optional<std::string_view> error_text;
    const auto found = outputs.find(*call_id);
    const json::Value* output_record = found == outputs.end() ? nullptr : found->second;
    if (output_record != nullptr) {
      if (const auto output = output_text(*output_record)) {
        fact.exit_code = exit_code(*output);
        if (fact.exit_code) {
          status = *fact.exit_code == 0 ? ToolStatus::Success : ToolStatus::Failure;
          if (status == ToolStatus::Failure) error_text = *output;
        }
      }
      // A record without its own time would be measured from a made-up one.
      const auto output_time = own_time(*output_record);
      if (call_time && output_time) {
        // Saturating subtraction keeps extreme times from overflowing; a negative span or one over
        // kMaxDurationMs leaves duration unset. A call at 10:00:00.000 and its output at
        // 10:00:02.500 give 2500.
        const std::int64_t duration = collector_contracts::saturating_sub(*output_time, *call_time);
        if (duration >= 0 && duration <= kMaxDurationMs) fact.duration_ms = duration;
      }
    }
    // The view points into command, which lives until the end of this iteration.
    std::optional<std::string_view> command_view;
    if (command) command_view = *command;
    tool_fold::fill_tool_signals(fact, command_view, status, error_text);
    facts.push_back(std::move(fact));
  }
  return facts;
}

}  // namespace collector_parser::emit_codex_tools
