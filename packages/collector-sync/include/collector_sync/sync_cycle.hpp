// The upload stage of one source: units into bounded batches, batches posted a few
// at a time, cursors advanced only after the ingest service accepted a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "collector_api_client/client.hpp"
#include "collector_api_client/error.hpp"
#include "collector_api_client/retry.hpp"
#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/session.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/orchestrator.hpp"
#include "vantrel_platform/memory.hpp"

namespace collector_sync::sync_cycle {

using collector_api_client::client::IngestAccepted;
using collector_api_client::client::IngestClient;
using collector_api_client::error::IngestError;
using collector_api_client::retry::CancelToken;
using collector_contracts::enums::AgentSource;
using collector_contracts::facts::SessionFacts;
using cursor::CursorStore;
using cursor::CursorStoreError;

// What is written to the cursor store once a unit was accepted.
struct UnitCursor {
  // A transcript file as discovery saw it, with the head hash of the text read for it.
  using File = cursor::FileCursor;
  // A Cursor composer.
  using Composer = cursor::ComposerCursor;

  std::variant<File, Composer> value;

  // One upsert of the unit's row.
  cursor::Status advance(CursorStore& store, AgentSource source) const;

  bool operator==(const UnitCursor&) const = default;
};

// One transcript file or one Cursor composer with its records.
struct SyncUnit {
  collector_parser::SessionContext context;
  // Where the records' strings and containers live, when not on the heap: freed with
  // the last copy of the unit, after its records.
  std::shared_ptr<vantrel_platform::memory::Arena> storage;
  std::vector<collector_contracts::json::Value> records;
  UnitCursor cursor;
};

// What every batch of a source carries besides its facts.
struct UploadContext {
  std::string desktop_version;
  std::string parser_version;
  AgentSource source = AgentSource::Claude;
};

struct UploadLimits {
  std::size_t max_units = 10;
  std::size_t max_bytes = 262'144;
  std::size_t max_in_flight = 2;
};

// Batch ids "{label}-{counter}", the counter raised by one before each id, so ids
// are unique within a cycle and grow in the order batches are built.
class BatchIdGenerator {
 public:
  BatchIdGenerator(std::string label, std::uint64_t start) : label_(std::move(label)), counter_(start) {}
  std::string operator()();
  // The counter of the last id given out; the start while none was.
  [[nodiscard]] std::uint64_t last() const { return counter_; }

 private:
  std::string label_;
  std::uint64_t counter_;
};

struct IngestBatch {
  std::string collector_batch_id;
  std::string desktop_version;
  std::string parser_version;
  AgentSource source = AgentSource::Claude;
  SessionFacts facts;
  std::vector<UnitCursor> unit_cursors;
  std::vector<cursor::FactCursor> fact_cursors;
  // At least the byte length of the JSON form of `facts`, as the filter counted it.
  std::size_t facts_json_bytes = 0;
};

struct UploadSummary {
  std::optional<IngestError> first_error;
  std::uint32_t advanced = 0;
  std::uint32_t failed = 0;
  bool halted = false;
  std::vector<orchestrator::OrchestratorAction> closing_actions;
};

// Moves every list of `source` onto the end of the same list of `target`.
void merge_facts(SessionFacts& target, SessionFacts&& source);

// The byte length of the compact JSON form of the five lists.
std::size_t serialized_facts_bytes(const SessionFacts& facts);

// A unit ready for batching: its facts parsed and prepared for the unsent filter; its
// records are no longer needed.
struct PreparedUnit {
  cursor::PreparedFacts facts;
  UnitCursor cursor;
};

// Parses a unit into facts and prepares them for the filter. Pure: any thread may call it.
PreparedUnit prepare_unit(AgentSource source, const SyncUnit& unit);

// The units of one source in the order they are batched.
class UnitFeed {
 public:
  virtual ~UnitFeed() = default;
  // The next unit, none when the units are used up. May wait while it is prepared.
  virtual std::optional<PreparedUnit> next() = 0;
};

struct BatchBuilder {
  const UploadContext& context;
  UnitFeed& units;
  BatchIdGenerator& next_batch_id;
  std::size_t max_units = 10;
  std::size_t max_bytes = 262'144;
  // Taken from the feed but not yet in a batch, in feed order: the unit that did not fit
  // into the last one, or the units of a batch put off. Parsing is pure, so the next
  // batch filters their facts again.
  std::deque<PreparedUnit> pending = {};
};

struct PostedBatch {
  IngestBatch batch;
  collector_contracts::error::Result<IngestAccepted, IngestError> outcome;
};

// The whole stage for one source. Uploads run on their own threads, at most
// `max_in_flight` posted at once; `store` is touched only on the calling thread. The
// units are parsed on the calling thread, batch by batch. While every place is taken,
// the next batch is built and its request prepared, and it is posted as soon as a place
// frees; a halt or a cancel drops it unsent. An accepted batch's cursors are
// written through `store` before the next batch is built, or, given `cursor_writer` (a
// second connection to the same database), through it on a thread of its own, in
// acceptance order, while further batches are built and posted; either way a batch is
// filtered as if the cursors of every batch accepted before it were stored. The stage
// returns once every accepted batch's cursors are written; a failed write ends it with
// that error, and batches accepted after the failed one keep their cursors unwritten.
cursor::Result<UploadSummary> upload_units(IngestClient& client, CursorStore& store,
                                           orchestrator::Orchestrator& orchestrator,
                                           const UploadContext& context, std::span<const SyncUnit> units,
                                           BatchIdGenerator& next_batch_id, UploadLimits limits,
                                           const CancelToken* cancel, CursorStore* cursor_writer = nullptr);

// The same over a feed, which may prepare its units elsewhere (the cycle's assembly
// workers). A unit's facts leave the stage with its batch's outcome.
cursor::Result<UploadSummary> upload_feed(IngestClient& client, CursorStore& store,
                                          orchestrator::Orchestrator& orchestrator,
                                          const UploadContext& context, UnitFeed& units,
                                          BatchIdGenerator& next_batch_id, UploadLimits limits,
                                          const CancelToken* cancel, CursorStore* cursor_writer = nullptr);

}  // namespace collector_sync::sync_cycle
