// The units of work of a sync cycle and the cursors they advance once accepted.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"
#include "collector_sync/cursor.hpp"

namespace collector_sync::sync_cycle {

// What is written to the cursor store once a unit was accepted.
struct UnitCursor {
  // A transcript file as discovery saw it, with the head hash of the text read for it.
  using File = cursor::FileCursor;
  // A Cursor composer.
  using Composer = cursor::ComposerCursor;

  std::variant<File, Composer> value;

  bool operator==(const UnitCursor&) const = default;
};

// One transcript file or one Cursor composer with its records.
struct SyncUnit {
  collector_parser::SessionContext context;
  std::vector<collector_contracts::json::Value> records;
  UnitCursor cursor;
};

}  // namespace collector_sync::sync_cycle
