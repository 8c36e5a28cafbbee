// The unsent filter: which of a unit's facts the ingest service has not yet accepted
// with the same content, against the store's fact cursors and those about to be written.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "collector_sync/cursor.hpp"
#include "cursor_store_parts.hpp"

namespace collector_sync::cursor {
namespace {

namespace enums = collector_contracts::enums;
using internal::session_prefix_length;
using internal::wrap;

constexpr const char* kSelectFactHash =
    "SELECT content_hash FROM fact_cursors "
    "WHERE org_id = ?1 AND source = ?2 AND category = ?3 AND fact_identity = ?4";
// The stored fact cursors of one category whose identities begin with a given prefix
// (the source and session parts): one range of the primary key.
constexpr const char* kSelectFactRange =
    "SELECT fact_identity, content_hash FROM fact_cursors "
    "WHERE org_id = ?1 AND source = ?2 AND category = ?3 AND fact_identity >= ?4 AND fact_identity < ?5";

// Moves the facts of one category that `keep` marks (from `next` on) into `kept`,
// their cursors into `cursors`.
template <typename Fact>
void take_category(std::vector<Fact>& in, std::vector<Fact>& kept, PreparedFacts& prepared,
                   const std::vector<bool>& keep, std::size_t& next, std::vector<FactCursor>& cursors) {
  kept.reserve(in.size());
  for (auto& fact : in) {
    const std::size_t i = next++;
    if (!keep[i]) continue;
    kept.push_back(std::move(fact));
    cursors.push_back(std::move(prepared.cursors[i]));
  }
}

// The JSON length of one list: "[" a "," b "]".
std::size_t list_bytes(std::span<const std::size_t> json_bytes, const std::vector<bool>& keep,
                       std::size_t from) {
  std::size_t bytes = 2;
  bool first = true;
  for (std::size_t i = 0; i < json_bytes.size(); ++i) {
    if (!keep[from + i]) continue;
    bytes += json_bytes[i] + (first ? 0 : 1);
    first = false;
  }
  return bytes;
}

// The key texts of the compact SessionFacts object: {"messages":,"tool_events":, ... }
constexpr std::size_t kFactsObjectBytes = 89;

}  // namespace

Result<bool> CursorStore::stored_fact_hash(AgentSource source, std::string_view category,
                                           std::string_view identity, std::string_view content_hash) {
  auto stmt = conn_.cached(kSelectFactHash);
  if (!stmt) return wrap(std::move(stmt).error());
  if (auto s = stmt->bind_all_views(org_id_, enums::text(source), category, identity); !s) {
    return wrap(std::move(s).error());
  }
  auto row = stmt->step();
  if (!row) return wrap(std::move(row).error());
  if (!*row) return false;
  auto stored = stmt->column_text_view(0);
  if (!stored) return wrap(std::move(stored).error());
  return *stored == content_hash;
}

Result<UnsentFacts> CursorStore::filter_unsent_facts(AgentSource source, SessionFacts facts) {
  return filter_prepared(source, prepare_facts(source, std::move(facts)));
}

Result<UnsentFacts> CursorStore::filter_prepared(AgentSource source, PreparedFacts prepared) {
  auto plan = plan_filter(source, prepared);
  if (!plan) return std::move(plan).error();
  return take_unsent(std::move(prepared), *plan);
}

Result<FilterPlan> CursorStore::plan_filter(AgentSource source, const PreparedFacts& prepared,
                                            const PendingFactCursors& pending) {
  FilterPlan plan;
  plan.keep.reserve(prepared.cursors.size());
  // Most of a unit's facts share one session: its stored cursors are read as one key
  // range per category instead of one lookup per fact. The comparison is the same.
  struct Range {
    std::string_view category;
    std::string prefix;
    std::unordered_map<std::string, std::string> stored;  // identity -> content hash
    bool pending = false;                                 // some pending cursor is of this session
  };
  std::vector<Range> ranges;
  const auto range_of = [&](std::string_view category, std::string_view prefix) -> Result<const Range*> {
    for (const auto& range : ranges) {
      if (range.category == category && range.prefix == prefix) return &range;
    }
    Range range{category, std::string(prefix), {}, pending.holds_session(category, prefix)};
    std::string upper(prefix);
    upper.back() = static_cast<char>(upper.back() + 1);  // '|' + 1: just past every identity with the prefix
    auto stmt = conn_.cached(kSelectFactRange);
    if (!stmt) return wrap(std::move(stmt).error());
    if (auto s = stmt->bind_all_views(org_id_, enums::text(source), category, std::string_view(range.prefix),
                                      std::string_view(upper));
        !s)
      return wrap(std::move(s).error());
    while (true) {
      auto row = stmt->step();
      if (!row) return wrap(std::move(row).error());
      if (!*row) break;
      auto identity = stmt->column_text(0);
      if (!identity) return wrap(std::move(identity).error());
      auto hash = stmt->column_text(1);
      if (!hash) return wrap(std::move(hash).error());
      range.stored.insert_or_assign(std::move(*identity), std::move(*hash));
    }
    ranges.push_back(std::move(range));
    return &ranges.back();
  };
  for (const auto& cursor : prepared.cursors) {
    // A cursor about to be written decides before the store does.
    const auto prefix = session_prefix_length(cursor.fact_identity);
    if (!prefix) {
      if (const std::string* written = pending.hash(cursor.category, cursor.fact_identity)) {
        plan.keep.push_back(*written != cursor.content_hash);
        continue;
      }
      auto stored = stored_fact_hash(source, cursor.category, cursor.fact_identity, cursor.content_hash);
      if (!stored) return std::move(stored).error();
      plan.keep.push_back(!*stored);
      continue;
    }
    auto range = range_of(cursor.category, std::string_view(cursor.fact_identity).substr(0, *prefix));
    if (!range) return std::move(range).error();
    if ((*range)->pending) {
      if (const std::string* written = pending.hash(cursor.category, cursor.fact_identity)) {
        plan.keep.push_back(*written != cursor.content_hash);
        continue;
      }
    }
    const auto& stored = (*range)->stored;
    const auto found = stored.empty() ? stored.end() : stored.find(cursor.fact_identity);
    plan.keep.push_back(found == stored.end() || found->second != cursor.content_hash);
  }
  const auto& f = prepared.facts;
  const std::size_t counts[] = {f.messages.size(), f.tool_events.size(), f.file_events.size(),
                                f.capability_snapshots.size(), f.pull_request_links.size()};
  plan.json_bytes = kFactsObjectBytes;
  std::size_t from = 0;
  for (const std::size_t count : counts) {
    plan.json_bytes += list_bytes(std::span(prepared.json_bytes).subspan(from, count), plan.keep, from);
    from += count;
  }
  return plan;
}

UnsentFacts take_unsent(PreparedFacts prepared, const FilterPlan& plan) {
  UnsentFacts out;
  out.json_bytes = plan.json_bytes;
  if (std::find(plan.keep.begin(), plan.keep.end(), false) == plan.keep.end()) {
    // Everything kept, as in a first cycle: the lists move whole, not fact by fact into
    // new ones.
    out.facts = std::move(prepared.facts);
    out.fact_cursors = std::move(prepared.cursors);
    return out;
  }
  std::size_t next = 0;
  auto& in = prepared.facts;
  auto& kept = out.facts;
  auto& cursors = out.fact_cursors;
  take_category(in.messages, kept.messages, prepared, plan.keep, next, cursors);
  take_category(in.tool_events, kept.tool_events, prepared, plan.keep, next, cursors);
  take_category(in.file_events, kept.file_events, prepared, plan.keep, next, cursors);
  take_category(in.capability_snapshots, kept.capability_snapshots, prepared, plan.keep, next, cursors);
  take_category(in.pull_request_links, kept.pull_request_links, prepared, plan.keep, next, cursors);
  return out;
}

}  // namespace collector_sync::cursor
