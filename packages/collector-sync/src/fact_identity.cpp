// Fact identities: the text that names a fact across cycles, and the facts prepared
// for the unsent filter (each one's identity, content hash and JSON length).
#include <charconv>
#include <string>
#include <system_error>

#include "collector_contracts/json.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/hash.hpp"
#include "cursor_store_parts.hpp"

namespace collector_sync::cursor {
namespace {

namespace enums = collector_contracts::enums;
namespace facts = collector_contracts::facts;
using internal::append_decimal;

// --- Fact identities ---

// The decimal text of a number, without a buffer on the heap.
struct NumberText {
  explicit NumberText(std::int64_t value) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    size = static_cast<std::size_t>(end - buffer);
  }
  [[nodiscard]] std::string_view view() const { return {buffer, size}; }
  char buffer[24];
  std::size_t size = 0;
};

// Writes identity parts straight into one buffer; a part may be given in pieces
// so that "turn:" + 4 needs no text of its own.
class IdentityWriter {
 public:
  explicit IdentityWriter(std::string& out) : out_(out) {}

  void part(std::string_view text) { pieces({&text, 1}); }

  void part(std::int64_t number) { part(NumberText(number).view()); }

  void pieces(std::span<const std::string_view> pieces) {
    if (!first_) out_.push_back('|');
    first_ = false;
    std::size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    append_decimal(out_, static_cast<std::int64_t>(size));
    out_.push_back(':');
    for (const auto piece : pieces) out_.append(piece);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// "turn:" + index, the fallback of a missing source id.
void part_or_turn(IdentityWriter& w, const std::optional<std::string>& id, std::int64_t turn) {
  if (id) {
    w.part(*id);
    return;
  }
  const NumberText number(turn);
  const std::string_view pieces[] = {"turn:", number.view()};
  w.pieces(pieces);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentMessageFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  part_or_turn(w, f.vendor_message_id, f.turn_index);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentToolEventFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  if (f.tool_use_id) {
    w.part(*f.tool_use_id);
    return;
  }
  const NumberText block(f.source_block_index);
  const std::string_view pieces[] = {
      "block:", f.vendor_message_id ? std::string_view(*f.vendor_message_id) : "", ":", block.view()};
  w.pieces(pieces);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentFileEventFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  w.part(f.vendor_message_id ? std::string_view(*f.vendor_message_id) : std::string_view());
  w.part(f.normalized_repo_path);
  // The operation's JSON string without its quotation marks: its enum text.
  w.part(enums::text(f.operation));
  w.part(f.source_block_index);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentCapabilitySnapshotFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  part_or_turn(w, f.source_snapshot_id, f.stable_turn_index);
}

void write_identity(std::string& out, std::string_view source, const facts::AgentPullRequestLinkFact& f) {
  IdentityWriter w(out);
  w.part(source);
  w.part(f.vendor_session_id);
  part_or_turn(w, f.source_event_id, f.stable_turn_index);
  w.part(f.url);
}

// One category: its identities, hashes and JSON lengths appended in list order.
// `json` is a scratch buffer reused across facts.
template <typename Fact>
void prepare_category(std::string_view source_text, std::string_view category, const std::vector<Fact>& in,
                      PreparedFacts& out, std::string& json) {
  for (const auto& fact : in) {
    FactCursor cursor{category, {}, {}};
    write_identity(cursor.fact_identity, source_text, fact);
    json.clear();
    facts::write_json(json, fact);
    cursor.content_hash.resize(hash::kSha256TextSize);
    hash::write_sha256_text(hash::content_hash(json), std::span<char, hash::kSha256TextSize>(
                                                          cursor.content_hash.data(), hash::kSha256TextSize));
    out.cursors.push_back(std::move(cursor));
    out.json_bytes.push_back(json.size());
  }
}

}  // namespace

std::string fact_identity(std::span<const std::string_view> parts) {
  std::string out;
  IdentityWriter w(out);
  for (const auto part : parts) w.part(part);
  return out;
}

PreparedFacts prepare_facts(AgentSource source, SessionFacts facts) {
  PreparedFacts out;
  const std::size_t count = facts.messages.size() + facts.tool_events.size() + facts.file_events.size() +
                            facts.capability_snapshots.size() + facts.pull_request_links.size();
  out.cursors.reserve(count);
  out.json_bytes.reserve(count);
  std::string json;
  json.reserve(128);
  const std::string_view source_text = enums::text(source);
  prepare_category(source_text, kMessages, facts.messages, out, json);
  prepare_category(source_text, kToolEvents, facts.tool_events, out, json);
  prepare_category(source_text, kFileEvents, facts.file_events, out, json);
  prepare_category(source_text, kCapabilitySnapshots, facts.capability_snapshots, out, json);
  prepare_category(source_text, kPullRequestLinks, facts.pull_request_links, out, json);
  out.facts = std::move(facts);
  return out;
}

namespace internal {

// The length of the first two parts of an identity with their separators ("6:claude|2:s1|"),
// or none when it has fewer than three parts.
std::optional<std::size_t> session_prefix_length(std::string_view identity) {
  std::size_t at = 0;
  for (int part = 0; part < 2; ++part) {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(identity.data() + at, identity.data() + identity.size(), length);
    if (ec != std::errc() || end == identity.data() + identity.size() || *end != ':') return std::nullopt;
    at = static_cast<std::size_t>(end - identity.data()) + 1;
    if (identity.size() - at < length + 1 || identity[at + length] != '|') return std::nullopt;
    at += length + 1;
  }
  return at;
}

}  // namespace internal

}  // namespace collector_sync::cursor
