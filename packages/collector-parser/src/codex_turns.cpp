/*
 * Turns a Codex record stream into ordered turns with per-call token usage. classify labels each
 * record as a user message, an assistant record, a token count or other. turns walks the records
 * in order. An assistant record waits as pending until a token count or a user message settles it.
 * Token counts carry running totals, so each new total is differenced against the previous one to
 * get the usage of one call.
 */
#include "collector_parser/codex_turns.hpp"

#include <algorithm>

#include "collector_contracts/saturating.hpp"

namespace collector_parser::codex_turns {

namespace json = collector_contracts::json;
using codex_usage::CodexTokenUsage;
using collector_contracts::saturating_add;
using collector_contracts::saturating_sub;
using collector_contracts::enums::Role;

CodexRecordKind classify(const json::Value& record) {
  const auto type = json::text(json::get(record, "type"));
  const json::Value* payload = json::get(record, "payload");
  if (type == "response_item") {
    const auto payload_type = json::text(json::get(payload, "type"));
    // Every response_item that is not a message counts as assistant output, so it can make a turn
    // without usage.
    if (payload_type != "message") return CodexRecordKind::Assistant;
    const auto role = json::text(json::get(payload, "role"));
    if (role == "user") return CodexRecordKind::User;
    if (role == "assistant") return CodexRecordKind::Assistant;
    return CodexRecordKind::Other;
  }
  if (type == "event_msg" && json::text(json::get(payload, "type")) == "token_count") {
    return CodexRecordKind::TokenCount;
  }
  return CodexRecordKind::Other;
}

namespace {

std::int64_t grown(std::int64_t now, std::int64_t before) {
  // A counter that dropped gives 0, not a negative growth.
  return std::max<std::int64_t>(saturating_sub(now, before), 0);
}

CodexTokenUsage difference(const CodexTokenUsage& now, const CodexTokenUsage& before) {
  const std::int64_t input = grown(now.input_tokens, before.input_tokens);
  const std::int64_t cached = grown(now.cached_input_tokens, before.cached_input_tokens);
  CodexTokenUsage usage;
  // Input growth includes cached input, so the cached part is moved out: input growth 100 with
  // cached growth 30 gives 70 input and 30 cached.
  usage.input_tokens = std::max<std::int64_t>(input - cached, 0);  // both >= 0: no overflow
  usage.cached_input_tokens = cached;
  usage.output_tokens = grown(now.output_tokens, before.output_tokens);
  usage.reasoning_output_tokens = grown(now.reasoning_output_tokens, before.reasoning_output_tokens);
  // The total is input plus cached plus output; reasoning tokens are not added again.
  usage.total_tokens =
      saturating_add(saturating_add(usage.input_tokens, usage.cached_input_tokens), usage.output_tokens);
  return usage;
}

}  // namespace

std::vector<CodexTurn> turns(std::span<const json::Value> records) {
  std::vector<CodexTurn> out;
  // Starts as a default CodexTokenUsage and holds the last cumulative totals taken.
  CodexTokenUsage previous;
  const json::Value* pending = nullptr;
  const auto append = [&out](const json::Value* record, Role role, std::optional<CodexTokenUsage> usage) {
    // turn_index is the turn's place in out, so turns are numbered 0, 1, 2 in order, whatever
    // records were skipped.
    out.push_back(CodexTurn{usage, record, static_cast<std::int64_t>(out.size()), role});
  };

  for (const json::Value& record : records) {
    switch (classify(record)) {
      case CodexRecordKind::TokenCount: {
        const json::Value* payload = json::get(record, "payload");
        const auto current = codex_usage::cumulative_usage(payload);
        // An event without usage, or with the same running total as before, records no new call
        // and leaves any pending assistant record waiting.
        if (!current || current->total_tokens == previous.total_tokens) break;
        // Counters that went back (a new process, a replay) leave only the event's own call.
        auto usage = current->total_tokens > previous.total_tokens
                         ? std::optional(difference(*current, previous))
                         : codex_usage::last_token_usage(payload);
        // The turn points at the token_count record itself. The pending assistant record is
        // dropped because this call already covers it.
        append(&record, Role::Assistant, usage);
        previous = *current;
        pending = nullptr;
        break;
      }
      case CodexRecordKind::Assistant:
        pending = &record;
        break;
      case CodexRecordKind::User:
        // An assistant record that no token count followed still gets its own turn, without usage,
        // before the user's turn.
        if (pending != nullptr) append(pending, Role::Assistant, std::nullopt);
        append(&record, Role::User, std::nullopt);
        pending = nullptr;
        break;
      case CodexRecordKind::Other:
        break;
    }
  }
  // A trailing assistant record with no later token count or user message is kept without usage.
  if (pending != nullptr) append(pending, Role::Assistant, std::nullopt);
  return out;
}

}  // namespace collector_parser::codex_turns
