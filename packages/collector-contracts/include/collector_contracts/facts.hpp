// The five fact records, the per-unit bundle, and their compact JSON wire form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/json.hpp"

namespace collector_contracts::facts {

using enums::AgentSource;

// The token counts of one message, as a message fact carries them.
struct TokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_creation_5m_tokens = 0;
  std::int64_t cache_creation_1h_tokens = 0;
  std::int64_t reasoning_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

// The counts come from TokenUsage; on the wire they sit after `model`.
struct AgentMessageFact : TokenUsage {
  std::string vendor_session_id;
  std::optional<std::string> vendor_message_id;
  std::int64_t turn_index = 0;
  enums::Role role = enums::Role::User;
  std::int64_t event_at = 0;
  std::string model;
  enums::TokenCoverage token_coverage = enums::TokenCoverage::Missing;
  enums::CacheCoverage cache_coverage = enums::CacheCoverage::Missing;
  std::int64_t agent_depth = 0;
  bool is_subagent_spawn = false;
  bool is_sidechain = false;
  std::string agent_id;
  std::string normalized_git_remote;
  std::string repo_path_fallback;
  std::string git_branch;
  std::string git_head_sha;
  std::optional<std::int64_t> vendor_started_at;
  std::int64_t dropped_sensitive = 0;

  bool operator==(const AgentMessageFact&) const = default;
};

struct AgentToolEventFact {
  std::string vendor_session_id;
  std::optional<std::string> vendor_message_id;
  std::optional<std::string> tool_use_id;
  std::int64_t source_block_index = 0;
  std::int64_t event_at = 0;
  std::string tool_name;
  std::string command_family;
  std::string command_program;
  std::string command_subcommand;
  enums::ToolStatus status = enums::ToolStatus::Unknown;
  enums::ErrorCategory error_category = enums::ErrorCategory::Unknown;
  enums::ErrorCategoryCoverage error_category_coverage = enums::ErrorCategoryCoverage::NotApplicable;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> duration_ms;
  bool is_navigation = false;
  enums::NavigationKind navigation_kind = enums::NavigationKind::None;
  enums::NavigationHintCoverage navigation_hint_coverage = enums::NavigationHintCoverage::NotApplicable;
  std::string navigation_path_hint;
  std::string navigation_pattern_hint;
  std::vector<std::string> repo_relative_paths;
  // Part of the wire format; no emitter fills them.
  std::string extracted_provider;
  std::string extracted_repo;
  std::optional<std::int64_t> extracted_pr_number;
  std::string command_excerpt;
  std::string error_excerpt;
  // Part of the wire format; no emitter fills them.
  std::string extracted_subagent_agent_id;
  std::string extracted_subagent_model;
  std::int64_t extracted_subagent_input_tokens = 0;
  std::int64_t extracted_subagent_output_tokens = 0;
  std::int64_t extracted_subagent_cache_read_tokens = 0;
  std::int64_t extracted_subagent_cache_creation_tokens = 0;
  std::int64_t dropped_sensitive = 0;

  bool operator==(const AgentToolEventFact&) const = default;
};

struct AgentFileEventFact {
  std::string vendor_session_id;
  std::optional<std::string> vendor_message_id;
  std::int64_t source_block_index = 0;
  std::string normalized_repo_path;
  enums::FileOperation operation = enums::FileOperation::Other;
  std::int64_t event_at = 0;
  std::int64_t dropped_sensitive = 0;

  bool operator==(const AgentFileEventFact&) const = default;
};

struct AgentCapabilitySnapshotFact {
  std::string vendor_session_id;
  std::optional<std::string> source_snapshot_id;
  std::int64_t stable_turn_index = 0;
  std::int64_t event_at = 0;
  enums::CapabilityKind capability_kind = enums::CapabilityKind::Other;
  std::int64_t item_count = 0;
  std::int64_t total_size_bytes = 0;
  std::int64_t total_tokens_estimate = 0;
  std::string content_hash;
  std::string redacted_label;
  std::int64_t dropped_sensitive = 0;

  bool operator==(const AgentCapabilitySnapshotFact&) const = default;
};

struct AgentPullRequestLinkFact {
  std::string vendor_session_id;
  std::optional<std::string> source_event_id;
  std::int64_t stable_turn_index = 0;
  std::int64_t event_at = 0;
  std::string host;
  std::string owner;
  std::string repo;
  std::int64_t number = 0;
  std::string url;
  enums::Confidence confidence = enums::Confidence::High;
  enums::Evidence evidence = enums::Evidence::AssistantText;
  std::int64_t dropped_sensitive = 0;

  bool operator==(const AgentPullRequestLinkFact&) const = default;
};

// The facts of one unit, or of one batch of units.
struct SessionFacts {
  std::vector<AgentMessageFact> messages;
  std::vector<AgentToolEventFact> tool_events;
  std::vector<AgentFileEventFact> file_events;
  std::vector<AgentCapabilitySnapshotFact> capability_snapshots;
  std::vector<AgentPullRequestLinkFact> pull_request_links;

  bool operator==(const SessionFacts&) const = default;
};

// Compact JSON writers: append the record's wire form to `out`. They cannot fail.
void write_json(std::string& out, const AgentMessageFact& fact);
void write_json(std::string& out, const AgentToolEventFact& fact);
void write_json(std::string& out, const AgentFileEventFact& fact);
void write_json(std::string& out, const AgentCapabilitySnapshotFact& fact);
void write_json(std::string& out, const AgentPullRequestLinkFact& fact);
void write_json(std::string& out, const SessionFacts& facts);
// Takes the text written so far, leaving `out` empty or holding what it did not take.
using TextDrain = std::function<void(std::string& out)>;
// The same, handing the text to `drain` after any fact once it holds `drain_at` bytes or
// more, so that a large unit's JSON is never held whole; `drain` null: never.
void write_json(std::string& out, const SessionFacts& facts, std::size_t drain_at, const TextDrain* drain);

// An enumeration value alone, as a JSON string.
template <typename E>
void write_enum_json(std::string& out, E value) {
  json::write_string(out, enums::text(value));
}

// Convenience: the wire form as a new string.
template <typename T>
std::string to_json(const T& record) {
  std::string out;
  write_json(out, record);
  return out;
}

}  // namespace collector_contracts::facts
