/*
 * Builds message facts from a Claude transcript in three passes. The first maps each message id to
 * its usage. The second gathers the ids of messages whose content calls an Agent or Task tool. The
 * third walks the records in order. It emits one assistant fact per distinct message id, carrying
 * that id's usage and spawn flag, and one user fact per user record that holds text. Turn numbers
 * follow the emitted facts in order.
 */
#include "collector_parser/emit_claude.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "collector_parser/claude_usage.hpp"
#include "collector_parser/timestamp.hpp"

namespace collector_parser::emit_claude {

namespace json = collector_contracts::json;
namespace enums = collector_contracts::enums;
using claude_usage::ClaudeMessageUsage;
using collector_contracts::facts::AgentMessageFact;
using collector_contracts::facts::TokenUsage;

namespace {

// Keys point into the records, which outlive every pass.
using UsageTable = std::unordered_map<std::string_view, ClaudeMessageUsage>;
using IdSet = std::unordered_set<std::string_view>;

std::optional<std::string_view> message_id(const json::Value& record) {
  return json::text(json::get(json::get(record, "message"), "id"));
}

// One reply is written as one record per content block, and only the last of them
// carries the final output count, so the last usage of an id is the one kept.
UsageTable usage_pass(std::span<const json::Value> records) {
  UsageTable table;
  for (const json::Value& record : records) {
    auto usage = claude_usage::message_usage(record);
    if (!usage) continue;
    const auto id = message_id(record);  // present: message_usage needs it
    table.insert_or_assign(*id, std::move(*usage));
  }
  return table;
}

bool is_spawn_call(const json::Value& block) {
  if (json::text(json::get(block, "type")) != "tool_use") return false;
  const auto name = json::text(json::get(block, "name"));
  return name == "Agent" || name == "Task";
}

IdSet spawn_pass(std::span<const json::Value> records) {
  IdSet spawning;
  for (const json::Value& record : records) {
    const json::Value* message = json::get(record, "message");
    const json::Array* content = json::array(json::get(message, "content"));
    if (content == nullptr) continue;
    for (const json::Value& block : *content) {
      if (!is_spawn_call(block)) continue;
      // A record whose message has no id is not marked.
      if (const auto id = json::text(json::get(message, "id"))) spawning.insert(*id);
      // One spawning block is enough to mark the message, so the rest of the content is not
      // scanned.
      break;
    }
  }
  return spawning;
}

bool is_user_prompt(const json::Value* message) {
  const json::Value* content = json::get(message, "content");
  // Plain string content is a prompt. Array content counts only if it has a text block, so records
  // holding no text block are skipped.
  if (json::text(content)) return true;
  const json::Array* blocks = json::array(content);
  if (blocks == nullptr) return false;
  for (const json::Value& block : *blocks) {
    if (json::text(json::get(block, "type")) == "text") return true;
  }
  return false;
}

AgentMessageFact base_fact(const json::Value& record, const SessionContext& context, std::int64_t turn) {
  AgentMessageFact fact;
  fill_session_fields(fact, context);
  fact.turn_index = turn;
  fact.event_at = timestamp::event_at(json::text(json::get(record, "timestamp")), context.vendor_started_at);
  fact.agent_depth = context.agent_depth;
  // A missing or non-boolean isSidechain counts as false.
  fact.is_sidechain = json::flag(json::get(record, "isSidechain")).value_or(false);
  return fact;
}

}  // namespace

std::vector<AgentMessageFact> claude_message_facts(std::span<const json::Value> records,
                                                   const SessionContext& context) {
  const UsageTable usages = usage_pass(records);
  const IdSet spawning = spawn_pass(records);

  // A record gives at most one fact. Reserved once, a large transcript's list is not
  // moved through every doubling into fresh memory; what stays unused is never touched.
  std::vector<AgentMessageFact> facts;
  facts.reserve(records.size());
  IdSet emitted;
  std::int64_t turn = 0;
  for (const json::Value& record : records) {
    const auto type = json::text(json::get(record, "type"));
    const json::Value* message = json::get(record, "message");
    if (type == "assistant") {
      if (json::object(message) == nullptr) continue;
      const auto id = json::text(json::get(message, "id"));
      // Only the first record of a message id makes a fact. Its later records, the reply's other
      // blocks, are skipped, but the usage applied below comes from the id's last record. For
      // three records of one id, one fact is made, with the third record's usage.
      if (!id || !emitted.insert(*id).second) continue;
      AgentMessageFact fact = base_fact(record, context, turn);
      fact.vendor_message_id = std::string(*id);
      fact.role = enums::Role::Assistant;
      fact.model = std::string(json::text(json::get(message, "model")).value_or(""));
      if (const auto found = usages.find(*id); found != usages.end()) {
        // Assigns the whole usage into the fact's TokenUsage part.
        static_cast<TokenUsage&>(fact) = found->second;
        fact.token_coverage = enums::TokenCoverage::Full;
        fact.cache_coverage = enums::CacheCoverage::Full;
      }
      // The spawn flag is per id, so a spawn block in any record of the message marks its single
      // fact.
      fact.is_subagent_spawn = spawning.contains(*id);
      facts.push_back(std::move(fact));
      // turn counts only emitted facts, so skipped records leave no gaps in the numbering.
      ++turn;
    } else if (type == "user") {
      if (json::object(message) == nullptr || !is_user_prompt(message)) continue;
      AgentMessageFact fact = base_fact(record, context, turn);
      // A user fact's message id comes from the record's uuid and stays unset without one.
      if (const auto uuid = json::text(json::get(record, "uuid")))
        fact.vendor_message_id = std::string(*uuid);
      fact.role = enums::Role::User;
      facts.push_back(std::move(fact));
      ++turn;
    }
  }
  return facts;
}

}  // namespace collector_parser::emit_claude
