/*
 * Turns the Codex turns from codex_turns into message facts. Turns inside the replay range are
 * skipped. Each fact carries the model named by the latest turn_context record at or before its
 * turn's record, plus the turn's usage when one was counted.
 */
#include "collector_parser/emit_codex.hpp"

#include <string_view>

#include "collector_parser/codex_turns.hpp"
#include "collector_parser/timestamp.hpp"

namespace collector_parser::emit_codex {

namespace json = collector_contracts::json;
namespace enums = collector_contracts::enums;
using collector_contracts::facts::AgentMessageFact;

std::vector<AgentMessageFact> codex_message_facts(std::span<const json::Value> records,
                                                  const SessionContext& context,
                                                  const codex_replay::ReplayRange& replay) {
  const std::vector<codex_turns::CodexTurn> turns = codex_turns::turns(records);
  std::vector<AgentMessageFact> facts;
  facts.reserve(turns.size());

  // Turn records lie in increasing positions, so one walk finds the model current at each.
  std::string_view model;
  auto turn = turns.begin();
  for (const json::Value& record : records) {
    // Once every turn is placed, the remaining records cannot hold one.
    if (turn == turns.end()) break;
    if (json::text(json::get(record, "type")) == "turn_context") {
      // The model is updated before the turn check, so it applies from this record onward.
      if (const auto named = json::text(json::get(json::get(record, "payload"), "model"))) model = *named;
    }
    // Turns point at records of this same span, so matching by address places each turn on its
    // record.
    if (turn->record != &record) continue;
    if (replay.holds(records, record)) {
      ++turn;
      // A skipped replayed turn keeps its number, so the fork's facts continue the parent's turn
      // numbering.
      continue;
    }

    AgentMessageFact fact;
    fill_session_fields(fact, context);
    fact.turn_index = turn->turn_index;
    fact.role = turn->role;
    fact.event_at =
        timestamp::event_at(json::text(json::get(record, "timestamp")), context.vendor_started_at);
    // Empty when no turn_context record named a model before this turn.
    fact.model = std::string(model);
    if (turn->usage) {
      fact.input_tokens = turn->usage->input_tokens;
      fact.output_tokens = turn->usage->output_tokens;
      // The cached input count becomes the cache read count; the usage total is not copied.
      fact.cache_read_tokens = turn->usage->cached_input_tokens;
      fact.reasoning_tokens = turn->usage->reasoning_output_tokens;
      fact.token_coverage = enums::TokenCoverage::Full;
      fact.cache_coverage = enums::CacheCoverage::Full;
    }
    facts.push_back(std::move(fact));
    ++turn;
  }
  return facts;
}

}  // namespace collector_parser::emit_codex
