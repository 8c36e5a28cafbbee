#include "collector_parser/emit_codex_tools.hpp"

#include <algorithm>

namespace collector_parser::emit_codex_tools {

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
  std::size_t remaining = used >= kExcerptBudget ? 0 : kExcerptBudget - used;
  redaction::RedactionResult path_part = excerpt(path_hint, std::min(remaining, kNavigationHintLimit));
  remaining = path_part.text.size() >= remaining ? 0 : remaining - path_part.text.size();
  redaction::RedactionResult pattern_part = excerpt(pattern_hint, std::min(remaining, kNavigationHintLimit));

  out.dropped_sensitive =
      static_cast<std::int64_t>(command_part.count) + error_part.count + path_part.count + pattern_part.count;
  out.command_excerpt = std::move(command_part.text);
  out.error_excerpt = std::move(error_part.text);
  out.navigation_path_hint = std::move(path_part.text);
  out.navigation_pattern_hint = std::move(pattern_part.text);
  return out;
}

}  // namespace collector_parser::emit_codex_tools
