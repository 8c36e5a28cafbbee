// The upload stage of one source: units into bounded batches, batches posted a few
// at a time, cursors advanced only after the ingest service accepted a batch.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct BatchBuilder {
  const UploadContext& context;
  std::span<const SyncUnit> units;
  BatchIdGenerator& next_batch_id;
  std::size_t position = 0;
  std::size_t max_units = 10;
  std::size_t max_bytes = 262'144;
  // The parsed facts of the unit at `position` that did not fit into the last batch:
  // parsing is pure, so the next batch filters these again instead of parsing anew.
  std::optional<SessionFacts> carried = std::nullopt;
};

// The next batch, none when the units are used up. A unit that does not fit is left
// for the next batch, where it is parsed and filtered again and always taken.
cursor::Result<std::optional<IngestBatch>> next_batch(BatchBuilder& builder, CursorStore& store);

struct PostedBatch {
  IngestBatch batch;
  collector_contracts::error::Result<IngestAccepted, IngestError> outcome;
};

// Posts one batch and waits for its outcome. Its facts are moved into the envelope.
PostedBatch post_batch(IngestClient& client, IngestBatch batch, const CancelToken* cancel);

// The whole stage for one source. Uploads run on their own threads, at most
// `max_in_flight` at once; the store is touched only on the calling thread.
cursor::Result<UploadSummary> upload_units(IngestClient& client, CursorStore& store,
                                           orchestrator::Orchestrator& orchestrator,
                                           const UploadContext& context, std::span<const SyncUnit> units,
                                           BatchIdGenerator& next_batch_id, UploadLimits limits,
                                           const CancelToken* cancel);

}  // namespace collector_sync::sync_cycle
