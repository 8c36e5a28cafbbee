/*
 * Builds capability snapshot facts from Codex session_meta records. Two candidates are read per
 * record, base instructions text and the dynamic tools list. Each distinct pair of kind and
 * content hash becomes one snapshot, numbered in order of first sight. A snapshot inside the
 * replay range takes its number but gives no fact. Dynamic tools are written canonically and
 * sorted, so the order of tools does not change the content or its hash.
 */
#include "collector_parser/emit_codex_caps.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "collector_contracts/hash.hpp"
#include "collector_contracts/utf8.hpp"
#include "collector_parser/timestamp.hpp"

namespace collector_parser::emit_codex_caps {

namespace json = collector_contracts::json;
namespace enums = collector_contracts::enums;
using collector_contracts::facts::AgentCapabilitySnapshotFact;

namespace {

// content is what is hashed and measured; item_count and label describe it in the fact.
struct Candidate {
  enums::CapabilityKind kind;
  std::int64_t item_count;
  std::string content;
  std::string label;
};

std::optional<Candidate> base_instructions(const json::Value* payload) {
  const json::Value* value = json::get(payload, "base_instructions");
  auto text = json::text(value);
  // Instructions are either a string or an object holding a text field.
  if (!text && json::object(value) != nullptr) text = json::text(json::get(value, "text"));
  if (!text) return std::nullopt;
  const std::string_view trimmed = collector_contracts::utf8::trim(*text);
  // Instructions that are only white space give no snapshot.
  if (trimmed.empty()) return std::nullopt;
  return Candidate{enums::CapabilityKind::BaseInstructions, 1, std::string(trimmed), "base instructions"};
}

std::optional<Candidate> dynamic_tools(const json::Value* payload) {
  const json::Array* tools = json::array(json::get(payload, "dynamic_tools"));
  if (tools == nullptr || tools->empty()) return std::nullopt;
  const std::size_t n = tools->size();
  return Candidate{enums::CapabilityKind::DynamicTools, static_cast<std::int64_t>(n),
                   dynamic_tools_content(*tools), std::to_string(n) + " dynamic tool" + (n == 1 ? "" : "s")};
}

// Unicode scalar values of valid UTF-8: the bytes that begin a character.
std::int64_t character_count(std::string_view text) {
  return static_cast<std::int64_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string content_hash(std::string_view bytes) { return collector_contracts::hash::sha256_hex_text(bytes); }

std::string dynamic_tools_content(const json::Array& tools) {
  std::vector<std::string> rendered;
  rendered.reserve(tools.size());
  for (const json::Value& tool : tools) {
    std::string text;
    json::write_canonical(text, tool);
    rendered.push_back(std::move(text));
  }
  // Sorting the canonical texts makes the content independent of the tools' order in the list.
  std::stable_sort(rendered.begin(), rendered.end());
  std::string joined;
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    // Tools are joined by newlines, with no trailing newline.
    if (i > 0) joined.push_back('\n');
    joined += rendered[i];
  }
  return joined;
}

std::vector<AgentCapabilitySnapshotFact> codex_capability_facts(std::span<const json::Value> records,
                                                                const SessionContext& context,
                                                                const codex_replay::ReplayRange& replay) {
  std::vector<AgentCapabilitySnapshotFact> facts;
  std::unordered_set<std::string> seen;
  std::int64_t snapshots = 0;  // replayed snapshots keep their places in the count
  for (const json::Value& record : records) {
    if (json::text(json::get(record, "type")) != "session_meta") continue;
    const json::Value* payload = json::get(record, "payload");
    if (json::object(payload) == nullptr) continue;
    const bool replayed = replay.holds(records, record);
    const std::int64_t at =
        timestamp::event_at(json::text(json::get(record, "timestamp")), context.vendor_started_at);
    // Within one record, instructions are checked before tools, so they take the lower number.
    for (std::optional<Candidate> candidate : {base_instructions(payload), dynamic_tools(payload)}) {
      if (!candidate) continue;
      std::string hash = content_hash(candidate->content);
      // The kind is part of the key, so the same content under two kinds counts twice.
      std::string key = std::string(enums::text(candidate->kind)) + ":" + hash;
      // Content already seen, for instance repeated in a later session_meta record, takes no
      // number.
      if (!seen.insert(std::move(key)).second) continue;
      const std::int64_t index = snapshots++;
      if (replayed) continue;
      AgentCapabilitySnapshotFact fact;
      fact.vendor_session_id = context.vendor_session_id;
      fact.stable_turn_index = index;
      fact.event_at = at;
      fact.capability_kind = candidate->kind;
      fact.item_count = candidate->item_count;
      // Size is in bytes, while the estimate below uses characters.
      fact.total_size_bytes = static_cast<std::int64_t>(candidate->content.size());
      // One token per four characters, rounded up: 10 characters give (10 + 3) / 4 = 3.
      fact.total_tokens_estimate = (character_count(candidate->content) + 3) / 4;
      fact.content_hash = std::move(hash);
      fact.redacted_label = std::move(candidate->label);
      facts.push_back(std::move(fact));
    }
  }
  return facts;
}

}  // namespace collector_parser::emit_codex_caps
