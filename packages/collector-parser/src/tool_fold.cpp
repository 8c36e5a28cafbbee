/*
 * Turns tool results and commands into the fields of an agent tool event fact. fold maps an
 * optional result onto a status, duration and error text, and result_content_text pulls trimmed
 * text out of a result block's content. fill_tool_signals runs command classification, redaction,
 * error classification, navigation classification and excerpting in turn, writing each outcome
 * into the fact. redacted_text and redacted_repo_path redact single fields. These three functions
 * add the counts reported by redaction to the fact's dropped_sensitive rather than replacing it,
 * so the count grows across calls on the same fact.
 */
#include "collector_parser/tool_fold.hpp"

#include <utility>

#include "collector_parser/command.hpp"
#include "collector_parser/emit_codex_tools.hpp"
#include "collector_parser/paths.hpp"
#include "collector_parser/redaction.hpp"
#include "collector_parser/text.hpp"
#include "collector_parser/tool_signals.hpp"

namespace collector_parser::tool_fold {

namespace json = collector_contracts::json;
using collector_contracts::enums::ToolStatus;
using collector_contracts::facts::AgentToolEventFact;

FoldedToolEvent fold(std::string_view tool_use_id, const ResultInfo* result) {
  FoldedToolEvent event;
  event.tool_use_id = std::string(tool_use_id);
  // Without a result only tool_use_id is set, and every other field keeps its FoldedToolEvent
  // default.
  if (result == nullptr) return event;
  if (result->interrupted) {
    // An interrupted call is Unknown whatever is_error says.
    event.status = ToolStatus::Unknown;
  } else {
    event.status = result->is_error ? ToolStatus::Failure : ToolStatus::Success;
  }
  event.duration_ms = result->duration_ms;
  event.error_text = result->error_text;
  return event;
}

std::optional<std::string> result_content_text(const json::Value& block) {
  const json::Value* content = json::get(block, "content");
  // content may be a plain string, which is used whole after trimming, or an array handled below.
  if (const auto whole = json::text(content)) {
    const std::string_view trimmed = text::trim(*whole);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  const json::Array* items = json::array(content);
  if (items == nullptr) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const json::Value& item : *items) {
    const auto part = json::text(json::get(item, "text"));
    // Items without a text string are skipped and add no separator, so exactly one newline sits
    // between each pair of kept parts.
    if (!part) continue;
    if (!first) joined += '\n';
    joined += *part;
    first = false;
  }
  const std::string_view trimmed = text::trim(joined);
  // In both forms, whitespace-only content counts as absent.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void fill_tool_signals(AgentToolEventFact& fact, std::optional<std::string_view> command, ToolStatus status,
                       std::optional<std::string_view> error_text) {
  std::int64_t dropped = 0;
  if (command) {
    command::CommandClassification words = command::classify_command(*command);
    // The command words are redacted before family, program and subcommand are moved into the
    // fact.
    dropped += redaction::redact_command_words(words, *command);
    fact.command_family = std::move(words.family);
    fact.command_program = std::move(words.program);
    fact.command_subcommand = std::move(words.subcommand);
  }

  fact.status = status;
  const auto [coverage, category] = tool_signals::classify_tool_error(status, error_text);
  fact.error_category_coverage = coverage;
  fact.error_category = category;

  // This runs even when command is absent, and its path and pattern hints feed the excerpts, so it
  // must come before tool_excerpts.
  const tool_signals::NavigationClassification navigation = tool_signals::classify_navigation(command);
  fact.is_navigation = navigation.is_navigation;
  fact.navigation_kind = navigation.kind;
  fact.navigation_hint_coverage = navigation.hint_coverage;

  emit_codex_tools::ToolExcerpts excerpts =
      emit_codex_tools::tool_excerpts(command, error_text, navigation.path_hint, navigation.pattern_hint);
  fact.command_excerpt = std::move(excerpts.command_excerpt);
  fact.error_excerpt = std::move(excerpts.error_excerpt);
  fact.navigation_path_hint = std::move(excerpts.navigation_path_hint);
  fact.navigation_pattern_hint = std::move(excerpts.navigation_pattern_hint);
  // Added to, not assigned, so redactions counted earlier on the same fact are kept.
  fact.dropped_sensitive += dropped + excerpts.dropped_sensitive;
}

std::string redacted_text(AgentToolEventFact& fact, std::string_view text) {
  redaction::RedactionResult result = redaction::redact_field(text);
  fact.dropped_sensitive += result.count;
  return std::move(result.text);
}

std::string redacted_repo_path(AgentToolEventFact& fact, std::string_view repo_root,
                               std::string_view file_path) {
  std::string relative = paths::relativize_repo_path(repo_root, file_path);
  // A path outside the repository comes back as the marker, unredacted and adding nothing to the
  // count.
  if (relative == paths::kOutsideRepo) return relative;
  // Redacted with the "/" it hangs from, so that a home directory the relative form
  // begins with (under the root "/") is still recognised.
  relative.insert(relative.begin(), '/');
  redaction::RedactionResult result = redaction::redact_field(relative);
  fact.dropped_sensitive += result.count;
  // The '/' added above is removed again only if redaction left it at the front.
  if (!result.text.empty() && result.text.front() == '/') result.text.erase(0, 1);
  return std::move(result.text);
}

}  // namespace collector_parser::tool_fold
