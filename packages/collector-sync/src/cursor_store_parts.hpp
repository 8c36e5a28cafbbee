// What the cursor store's files share: cursor.cpp (the store), fact_identity.cpp,
// unsent_filter.cpp and pending_fact_cursors.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collector_contracts/json.hpp"
#include "collector_sync/cursor.hpp"

namespace collector_sync::cursor::internal {

// Decimal text with a leading '-' when negative: the JSON integer form.
inline void append_decimal(std::string& out, std::int64_t value) {
  collector_contracts::json::write_int(out, value);
}

// SQLite's error as the store's.
inline CursorStoreError wrap(SqliteError error) { return CursorStoreError::sqlite(std::move(error)); }

// The length of the first two parts of an identity with their separators ("6:claude|2:s1|"),
// or none when it has fewer than three parts.
std::optional<std::size_t> session_prefix_length(std::string_view identity);

}  // namespace collector_sync::cursor::internal
