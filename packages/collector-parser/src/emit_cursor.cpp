/*
 * Turns Cursor bubble records into message facts, one per user bubble and per assistant bubble
 * with text or thinking text. next_message_fact steps through a MessageWalk, which holds the
 * position in the records and the count of messages produced so far; cursor_message_facts drains
 * the walk into a vector.
 */
#include "collector_parser/emit_cursor.hpp"

#include <string>
#include <string_view>

#include "collector_parser/cursor_records.hpp"

namespace collector_parser::emit_cursor {

namespace json = collector_contracts::json;
namespace enums = collector_contracts::enums;
using collector_contracts::facts::AgentMessageFact;

namespace {

// A missing or non-string value counts as empty.
bool has_text(const json::Value* value) { return !json::text(value).value_or("").empty(); }

// Type 1 is always User; type 2 is Assistant only with non-empty "text" or "thinking"."text";
// anything else, non-objects included, is no message.
std::optional<enums::Role> message_role(const json::Value& record) {
  if (json::object(&record) == nullptr) return std::nullopt;
  const auto type = json::integer(json::get(record, "type"));
  if (type == 1) return enums::Role::User;
  if (type != 2) return std::nullopt;
  if (has_text(json::get(record, "text")) || has_text(json::get(json::get(record, "thinking"), "text"))) {
    return enums::Role::Assistant;
  }
  return std::nullopt;
}

AgentMessageFact message_fact(const json::Value& record, enums::Role role, std::int64_t turn,
                              const SessionContext& context) {
  AgentMessageFact fact;
  fill_session_fields(fact, context);
  // The bubble's injected composer id wins; the unit's id is only the fallback.
  fact.vendor_session_id = cursor_records::session_id(record, context);
  fact.vendor_message_id = cursor_records::message_id(record);
  fact.turn_index = turn;
  fact.role = role;
  fact.event_at = cursor_records::event_at(record, context);
  fact.model = std::string(json::text(json::get(record, "__model")).value_or(""));
  const json::Value* tokens = json::get(record, "tokenCount");
  fact.input_tokens = json::integer(json::get(tokens, "inputTokens")).value_or(0);
  fact.output_tokens = json::integer(json::get(tokens, "outputTokens")).value_or(0);
  // Coverage is Missing when neither count is positive, else Partial; cache coverage is always
  // Missing.
  fact.token_coverage = fact.input_tokens <= 0 && fact.output_tokens <= 0 ? enums::TokenCoverage::Missing
                                                                          : enums::TokenCoverage::Partial;
  fact.cache_coverage = enums::CacheCoverage::Missing;
  fact.agent_depth = 0;
  return fact;
}

}  // namespace

std::optional<AgentMessageFact> next_message_fact(MessageWalk& walk) {
  while (walk.position < walk.records.size()) {
    const json::Value& record = walk.records[walk.position++];
    const auto role = message_role(record);
    if (!role) continue;
    // Turn indices count only emitted messages: for a user bubble, a type-2 bubble with no text,
    // then an assistant bubble, the turns are 0 and 1.
    return message_fact(record, *role, walk.produced++, *walk.context);
  }
  return std::nullopt;
}

std::vector<AgentMessageFact> cursor_message_facts(std::span<const json::Value> records,
                                                   const SessionContext& context) {
  std::vector<AgentMessageFact> facts;
  MessageWalk walk{records, 0, 0, &context};
  while (auto fact = next_message_fact(walk)) facts.push_back(std::move(*fact));
  return facts;
}

}  // namespace collector_parser::emit_cursor
