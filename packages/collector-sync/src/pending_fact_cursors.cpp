// The fact cursors of accepted batches not yet written, which the unsent filter takes as
// stored.
#include <string>
#include <utility>

#include "collector_sync/cursor.hpp"
#include "cursor_store_parts.hpp"

namespace collector_sync::cursor {
namespace {

using internal::session_prefix_length;

// "{category}\n{session prefix}", or none for an identity without one.
std::optional<std::string> session_key(std::string_view category, std::string_view identity) {
  // The prefix covers the first two parts of the identity. Every fact of one session in one
  // category therefore maps to the same key, with a newline between the category and the prefix.
  const auto prefix = session_prefix_length(identity);
  if (!prefix) return std::nullopt;
  std::string key(category);
  key.push_back('\n');
  key.append(identity.substr(0, *prefix));
  return key;
}

}  // namespace

void PendingFactCursors::add(std::span<const FactCursor> cursors) {
  for (const auto& cursor : cursors) {
    const Key key{cursor.category, cursor.fact_identity};
    // The map keeps a pointer to the cursor's hash, not a copy, so each list given to add must
    // outlive its entries until remove is called with it.
    const auto [entry, added] = by_key_.try_emplace(key, &cursor.content_hash);
    if (!added) {
      // The entry's key views the earlier list's text, which may leave first: it takes
      // this list's view with its hash.
      auto node = by_key_.extract(entry);
      node.key() = key;
      node.mapped() = &cursor.content_hash;
      by_key_.insert(std::move(node));
    }
    // Sessions are counted once per cursor. A session therefore stays held until every cursor
    // added for it has been removed.
    if (auto key = session_key(cursor.category, cursor.fact_identity)) ++sessions_[std::move(*key)];
  }
}

void PendingFactCursors::remove(std::span<const FactCursor> cursors) {
  for (const auto& cursor : cursors) {
    const auto found = by_key_.find(Key{cursor.category, cursor.fact_identity});
    // The entry goes only if it still points at this cursor's hash. If a later add of the same
    // identity took it over, removing the older list leaves the newer entry in place.
    if (found != by_key_.end() && found->second == &cursor.content_hash) by_key_.erase(found);
    if (auto key = session_key(cursor.category, cursor.fact_identity)) {
      const auto session = sessions_.find(*key);
      if (session != sessions_.end() && --session->second == 0) sessions_.erase(session);
    }
  }
}

bool PendingFactCursors::holds_session(std::string_view category, std::string_view prefix) const {
  // Returns early, without building a key, when no session is held.
  if (sessions_.empty()) return false;
  std::string key(category);
  key.push_back('\n');
  key.append(prefix);
  return sessions_.contains(key);
}

std::size_t fact_key_hash(std::string_view category, std::string_view identity) noexcept {
  const std::size_t h = std::hash<std::string_view>{}(identity);
  // Mixes the category's hash into the identity's, with the identity hash shifted both ways, so
  // both parts affect the result. KeyHash uses this for the map.
  return h ^ (std::hash<std::string_view>{}(category) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t PendingFactCursors::KeyHash::operator()(const Key& key) const noexcept {
  return fact_key_hash(key.category, key.identity);
}

const std::string* PendingFactCursors::hash(std::string_view category, std::string_view identity) const {
  // The pointer is into the list that last added the identity and stays valid only while that list
  // lives. It is null when the identity is not pending.
  if (by_key_.empty()) return nullptr;
  const auto found = by_key_.find(Key{category, identity});
  return found == by_key_.end() ? nullptr : found->second;
}

}  // namespace collector_sync::cursor
