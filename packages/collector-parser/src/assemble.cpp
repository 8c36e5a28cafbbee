/*
 * Builds one unit's facts by handing the same records and context to each emitter for the unit's
 * source, one emitter per fact list. The emitters share no state with each other, so each list is
 * filled on its own. For Codex, one replay range is computed first and passed to every Codex
 * emitter.
 */
#include "collector_parser/assemble.hpp"

#include "collector_parser/codex_replay.hpp"
#include "collector_parser/emit_claude.hpp"
#include "collector_parser/emit_claude_files.hpp"
#include "collector_parser/emit_claude_tools.hpp"
#include "collector_parser/emit_codex.hpp"
#include "collector_parser/emit_codex_caps.hpp"
#include "collector_parser/emit_codex_files.hpp"
#include "collector_parser/emit_codex_tools.hpp"
#include "collector_parser/emit_cursor.hpp"
#include "collector_parser/emit_cursor_files.hpp"
#include "collector_parser/emit_cursor_tools.hpp"
#include "collector_parser/emit_pr_links.hpp"

namespace collector_parser::assemble {

using collector_contracts::enums::AgentSource;
using collector_contracts::facts::SessionFacts;

SessionFacts session_facts(AgentSource source, std::span<const collector_contracts::json::Value> records,
                           const SessionContext& context) {
  SessionFacts facts;
  // The switch has no default, so a source outside these three cases returns the facts as
  // default-constructed.
  switch (source) {
    case AgentSource::Claude:
      facts.messages = emit_claude::claude_message_facts(records, context);
      facts.tool_events = emit_claude_tools::claude_tool_facts(records, context);
      facts.file_events = emit_claude_files::claude_file_facts(records, context);
      facts.pull_request_links = emit_pr_links::claude_pr_link_facts(records, context);
      break;
    case AgentSource::Codex: {
      // Computed once so that all five Codex emitters skip the same replayed records. Without the
      // shared range, replayed calls, messages and links would give duplicate facts.
      const codex_replay::ReplayRange replay = codex_replay::replay_range(records);
      facts.messages = emit_codex::codex_message_facts(records, context, replay);
      facts.tool_events = emit_codex_tools::codex_tool_facts(records, context, replay);
      facts.file_events = emit_codex_files::codex_file_facts(records, context, replay);
      // Only the Codex branch fills capability snapshots. For Claude and Cursor that field keeps
      // its default.
      facts.capability_snapshots = emit_codex_caps::codex_capability_facts(records, context, replay);
      facts.pull_request_links = emit_pr_links::codex_pr_link_facts(records, context, replay);
      break;
    }
    case AgentSource::Cursor:
      facts.messages = emit_cursor::cursor_message_facts(records, context);
      facts.tool_events = emit_cursor_tools::cursor_tool_facts(records, context);
      facts.file_events = emit_cursor_files::cursor_file_facts(records, context);
      facts.pull_request_links = emit_pr_links::cursor_pr_link_facts(records, context);
      break;
  }
  return facts;
}

}  // namespace collector_parser::assemble
