#include "collector_parser/assemble.hpp"

#include "collector_parser/emit_claude.hpp"

namespace collector_parser::assemble {

using collector_contracts::enums::AgentSource;
using collector_contracts::facts::SessionFacts;

SessionFacts session_facts(AgentSource source, std::span<const collector_contracts::json::Value> records,
                           const SessionContext& context) {
  SessionFacts facts;
  switch (source) {
    case AgentSource::Claude:
      facts.messages = emit_claude::claude_message_facts(records, context);
      break;
    case AgentSource::Codex:
    case AgentSource::Cursor:
      break;
  }
  return facts;
}

}  // namespace collector_parser::assemble
