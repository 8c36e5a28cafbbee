/*
 * Writes the fact records and the per-unit bundle as compact JSON with no white space. Each record
 * writer appends a fixed run of keys in a fixed order, with enumerations as their enums::text
 * strings and empty optionals as null, so every record of one kind carries the same key set. The
 * bundle writer wraps five lists in one object and, when given a drain, offers it the growing text
 * after each fact. A caller streaming a large unit therefore receives pieces that each end just
 * after a complete fact, while brackets, keys and the final brace may still sit in the buffer when
 * the call returns.
 */
#include "collector_contracts/facts.hpp"

#include "collector_contracts/json.hpp"

namespace collector_contracts::facts {
namespace {

using json::write_bool;
using json::write_int;
using json::write_opt_int;
using json::write_opt_string;
using json::write_string;

// An enumerator past its table's end writes "" here, since enums::text then gives an empty view.
template <typename E>
void write_enum(std::string& out, E value) {
  write_string(out, enums::text(value));
}

// Items go out in vector order: an empty vector writes [] and {"a","b"} writes ["a","b"].
void write_string_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_string(out, items[i]);
  }
  out.push_back(']');
}

// `drain`, when given, takes the text once it holds `drain_at` bytes or more after a fact.
template <typename T>
void write_list(std::string& out, const std::vector<T>& items, std::size_t drain_at = 0,
                const TextDrain* drain = nullptr) {
  // The comma goes before every element but the first, so when the drain runs right after an
  // element the buffer ends on a complete fact and the next comma starts the following piece. An
  // empty list writes [] and never calls the drain.
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_json(out, items[i]);
    // The drain may take all, some or none of the text, so the size test is repeated after every
    // fact against whatever remains. With drain_at 0 and a drain given, the drain runs after every
    // fact.
    if (drain != nullptr && out.size() >= drain_at) (*drain)(out);
  }
  out.push_back(']');
}

}  // namespace

// Each key is written with the separator before it, so an object is one run of
// appends with no branching on position.
void write_json(std::string& out, const AgentMessageFact& f) {
  // A default-built fact begins
  // {"vendor_session_id":"","vendor_message_id":null,"turn_index":0,...: empty strings write "",
  // an empty optional writes null, and every key is present whatever its value.
  out += "{\"vendor_session_id\":";
  write_string(out, f.vendor_session_id);
  out += ",\"vendor_message_id\":";
  write_opt_string(out, f.vendor_message_id);
  out += ",\"turn_index\":";
  write_int(out, f.turn_index);
  out += ",\"role\":";
  write_enum(out, f.role);
  out += ",\"event_at\":";
  write_int(out, f.event_at);
  out += ",\"model\":";
  write_string(out, f.model);
  // The seven counts of the base type are written as plain signed 64-bit integers, unchanged, so a
  // negative count passes through as written.
  out += ",\"input_tokens\":";
  write_int(out, f.input_tokens);
  out += ",\"output_tokens\":";
  write_int(out, f.output_tokens);
  out += ",\"cache_read_tokens\":";
  write_int(out, f.cache_read_tokens);
  out += ",\"cache_creation_tokens\":";
  write_int(out, f.cache_creation_tokens);
  out += ",\"cache_creation_5m_tokens\":";
  write_int(out, f.cache_creation_5m_tokens);
  out += ",\"cache_creation_1h_tokens\":";
  write_int(out, f.cache_creation_1h_tokens);
  out += ",\"reasoning_tokens\":";
  write_int(out, f.reasoning_tokens);
  out += ",\"token_coverage\":";
  write_enum(out, f.token_coverage);
  out += ",\"cache_coverage\":";
  write_enum(out, f.cache_coverage);
  out += ",\"agent_depth\":";
  write_int(out, f.agent_depth);
  out += ",\"is_subagent_spawn\":";
  write_bool(out, f.is_subagent_spawn);
  out += ",\"is_sidechain\":";
  write_bool(out, f.is_sidechain);
  out += ",\"agent_id\":";
  write_string(out, f.agent_id);
  out += ",\"normalized_git_remote\":";
  write_string(out, f.normalized_git_remote);
  out += ",\"repo_path_fallback\":";
  write_string(out, f.repo_path_fallback);
  out += ",\"git_branch\":";
  write_string(out, f.git_branch);
  out += ",\"git_head_sha\":";
  write_string(out, f.git_head_sha);
  out += ",\"vendor_started_at\":";
  // An absent vendor_started_at writes null, so the key still appears.
  write_opt_int(out, f.vendor_started_at);
  out += ",\"dropped_sensitive\":";
  write_int(out, f.dropped_sensitive);
  out.push_back('}');
}

// Each tool event object carries the same 32 keys in the same order, whether or not a field was
// filled.
void write_json(std::string& out, const AgentToolEventFact& f) {
  out += "{\"vendor_session_id\":";
  write_string(out, f.vendor_session_id);
  out += ",\"vendor_message_id\":";
  write_opt_string(out, f.vendor_message_id);
  out += ",\"tool_use_id\":";
  write_opt_string(out, f.tool_use_id);
  out += ",\"source_block_index\":";
  write_int(out, f.source_block_index);
  out += ",\"event_at\":";
  write_int(out, f.event_at);
  out += ",\"tool_name\":";
  write_string(out, f.tool_name);
  out += ",\"command_family\":";
  write_string(out, f.command_family);
  out += ",\"command_program\":";
  write_string(out, f.command_program);
  out += ",\"command_subcommand\":";
  write_string(out, f.command_subcommand);
  out += ",\"status\":";
  write_enum(out, f.status);
  out += ",\"error_category\":";
  write_enum(out, f.error_category);
  out += ",\"error_category_coverage\":";
  write_enum(out, f.error_category_coverage);
  // exit_code and duration_ms write null when absent, which keeps "no value" apart from a real 0.
  out += ",\"exit_code\":";
  write_opt_int(out, f.exit_code);
  out += ",\"duration_ms\":";
  write_opt_int(out, f.duration_ms);
  out += ",\"is_navigation\":";
  write_bool(out, f.is_navigation);
  out += ",\"navigation_kind\":";
  write_enum(out, f.navigation_kind);
  out += ",\"navigation_hint_coverage\":";
  write_enum(out, f.navigation_hint_coverage);
  out += ",\"navigation_path_hint\":";
  write_string(out, f.navigation_path_hint);
  out += ",\"navigation_pattern_hint\":";
  write_string(out, f.navigation_pattern_hint);
  out += ",\"repo_relative_paths\":";
  write_string_list(out, f.repo_relative_paths);
  // Written with their defaults when unset: "" for the strings, null for extracted_pr_number and 0
  // for the four subagent counts.
  out += ",\"extracted_provider\":";
  write_string(out, f.extracted_provider);
  out += ",\"extracted_repo\":";
  write_string(out, f.extracted_repo);
  out += ",\"extracted_pr_number\":";
  write_opt_int(out, f.extracted_pr_number);
  out += ",\"command_excerpt\":";
  write_string(out, f.command_excerpt);
  out += ",\"error_excerpt\":";
  write_string(out, f.error_excerpt);
  out += ",\"extracted_subagent_agent_id\":";
  write_string(out, f.extracted_subagent_agent_id);
  out += ",\"extracted_subagent_model\":";
  write_string(out, f.extracted_subagent_model);
  out += ",\"extracted_subagent_input_tokens\":";
  write_int(out, f.extracted_subagent_input_tokens);
  out += ",\"extracted_subagent_output_tokens\":";
  write_int(out, f.extracted_subagent_output_tokens);
  out += ",\"extracted_subagent_cache_read_tokens\":";
  write_int(out, f.extracted_subagent_cache_read_tokens);
  out += ",\"extracted_subagent_cache_creation_tokens\":";
  write_int(out, f.extracted_subagent_cache_creation_tokens);
  out += ",\"dropped_sensitive\":";
  write_int(out, f.dropped_sensitive);
  out.push_back('}');
}

// Seven keys; the operation is written as its enums::text string.
void write_json(std::string& out, const AgentFileEventFact& f) {
  out += "{\"vendor_session_id\":";
  write_string(out, f.vendor_session_id);
  out += ",\"vendor_message_id\":";
  write_opt_string(out, f.vendor_message_id);
  out += ",\"source_block_index\":";
  write_int(out, f.source_block_index);
  out += ",\"normalized_repo_path\":";
  write_string(out, f.normalized_repo_path);
  out += ",\"operation\":";
  write_enum(out, f.operation);
  out += ",\"event_at\":";
  write_int(out, f.event_at);
  out += ",\"dropped_sensitive\":";
  write_int(out, f.dropped_sensitive);
  out.push_back('}');
}

// content_hash and redacted_label are written exactly as stored, escaped by write_string; nothing
// here checks their form.
void write_json(std::string& out, const AgentCapabilitySnapshotFact& f) {
  out += "{\"vendor_session_id\":";
  write_string(out, f.vendor_session_id);
  out += ",\"source_snapshot_id\":";
  write_opt_string(out, f.source_snapshot_id);
  out += ",\"stable_turn_index\":";
  write_int(out, f.stable_turn_index);
  out += ",\"event_at\":";
  write_int(out, f.event_at);
  out += ",\"capability_kind\":";
  write_enum(out, f.capability_kind);
  out += ",\"item_count\":";
  write_int(out, f.item_count);
  out += ",\"total_size_bytes\":";
  write_int(out, f.total_size_bytes);
  out += ",\"total_tokens_estimate\":";
  write_int(out, f.total_tokens_estimate);
  out += ",\"content_hash\":";
  write_string(out, f.content_hash);
  out += ",\"redacted_label\":";
  write_string(out, f.redacted_label);
  out += ",\"dropped_sensitive\":";
  write_int(out, f.dropped_sensitive);
  out.push_back('}');
}

// number is written as a plain integer, 0 when unset, and url as stored; nothing here checks that
// they agree with host, owner and repo.
void write_json(std::string& out, const AgentPullRequestLinkFact& f) {
  out += "{\"vendor_session_id\":";
  write_string(out, f.vendor_session_id);
  out += ",\"source_event_id\":";
  write_opt_string(out, f.source_event_id);
  out += ",\"stable_turn_index\":";
  write_int(out, f.stable_turn_index);
  out += ",\"event_at\":";
  write_int(out, f.event_at);
  out += ",\"host\":";
  write_string(out, f.host);
  out += ",\"owner\":";
  write_string(out, f.owner);
  out += ",\"repo\":";
  write_string(out, f.repo);
  out += ",\"number\":";
  write_int(out, f.number);
  out += ",\"url\":";
  write_string(out, f.url);
  out += ",\"confidence\":";
  write_enum(out, f.confidence);
  out += ",\"evidence\":";
  write_enum(out, f.evidence);
  out += ",\"dropped_sensitive\":";
  write_int(out, f.dropped_sensitive);
  out.push_back('}');
}

// Passes a null drain, so nothing is ever drained and the zero threshold is never read; out ends
// up holding the whole object.
void write_json(std::string& out, const SessionFacts& facts) { write_json(out, facts, 0, nullptr); }

// An empty bundle writes
// {"messages":[],"tool_events":[],"file_events":[],"capability_snapshots":[],"pull_request_links":[]}
// and never calls the drain. With drain_at 1000 and messages of about 600 bytes, the buffer holds
// about 614 bytes after the first message, so there is no drain; after the second it holds about
// 1215 bytes, which is 1000 or more, so the drain runs.
void write_json(std::string& out, const SessionFacts& facts, std::size_t drain_at, const TextDrain* drain) {
  out += "{\"messages\":";
  write_list(out, facts.messages, drain_at, drain);
  out += ",\"tool_events\":";
  write_list(out, facts.tool_events, drain_at, drain);
  out += ",\"file_events\":";
  write_list(out, facts.file_events, drain_at, drain);
  out += ",\"capability_snapshots\":";
  write_list(out, facts.capability_snapshots, drain_at, drain);
  out += ",\"pull_request_links\":";
  write_list(out, facts.pull_request_links, drain_at, drain);
  // The closing brace, and any keys or brackets written after the last drain, stay in out, so the
  // caller must take what remains once this returns.
  out.push_back('}');
}

}  // namespace collector_contracts::facts
