// The upload stage of one source, and its batch builder. The uploads (uploads.hpp) and
// the cursor writes (cursor_writer.hpp) are the stage's parts.
//
// Threads, and what each owns:
// - The stage thread, the caller of upload_feed: the feed's output, the batch builder and
//   its pending units, the filter's connection (`store`), the list of uploads in flight,
//   the ready upload and the posted facts (Uploads), and the accepted batches not yet
//   written (UnwrittenBatches). It alone builds batches, and it alone reads the store
//   while the stage runs.
// - The upload workers, one per upload in flight at most (the posted ones and the one
//   ready): each prepares an upload's request and posts it through the client. Their
//   mutex (Uploads::mutex_) guards the queue of uploads to start, the queue of finished
//   ones, the stop flag, and an upload's posted, settled and outcome fields from the
//   moment it is queued.
// - The cursor writer, when given a connection of its own: that connection and the
//   writes of the accepted batches, in acceptance order. Its mutex (CursorWriter::mutex_)
//   guards its queue, its busy flag, its counts and its first failure. Without a
//   connection of its own the stage thread writes them on `store`, outside that mutex.
// - A feed's assembly workers (AssemblyFeed) run ahead under a lock of their own; the
//   stage only takes finished units from them.
// The guarded fields are marked, and a clang build checks every access to them.
//
// Why nothing deadlocks: no thread calls out (the client, the store, the feed) while it
// holds one of these mutexes; each wait is on a condition of the mutex it holds, and
// each change of a condition is notified after it is made under that mutex. Locks nest
// one way only: the uploads' mutex may take an upload's cancel token's (a cancel), never
// the reverse. The stage waits for the workers (an outcome, a settled upload) and for the
// writer (room, the drain); they wait only for work or for their place.
//
// Why no fact goes out twice in a cycle:
// - Batches are built by the stage thread alone, each filtered against the store's fact
//   cursors and those of every accepted batch whose writes it cannot see yet, as if they
//   were stored. This relies on the store: a commit that the writer has counted as
//   written is visible to a read transaction that the filter's connection begins after
//   the count is read (two connections on one WAL database), so a batch leaves the
//   unwritten list only when the filter sees its cursors in the store.
// - A unit that shares a fact identity with a batch still out (PostedFacts) waits for
//   that batch's answer, whether its batch is built ahead or in its turn: what the filter
//   keeps of it depends on that answer.
// - A batch that is refused, fails or is abandoned writes no cursor, so its facts go
//   again in a later cycle; an accepted one's cursors are written before the stage ends.
#include "collector_sync/sync_cycle.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "collector_parser/assemble.hpp"
#include "collector_sync/sqlite.hpp"
#include "cursor_writer.hpp"
#include "uploads.hpp"

namespace collector_sync::sync_cycle {

namespace enums = collector_contracts::enums;
using collector_api_client::error::IngestErrorKind;
using internal::CursorWriter;
using internal::kMaxUnwrittenBatches;
using internal::Outcome;
using internal::PostedFacts;
using internal::unit_count;
using internal::UnwrittenBatches;
using internal::Uploads;
using orchestrator::OrchestratorEvent;

namespace {

template <typename T>
void append_moved(std::vector<T>& target, std::vector<T>& source) {
  if (target.empty()) {
    target = std::move(source);
  } else {
    target.insert(target.end(), std::make_move_iterator(source.begin()),
                  std::make_move_iterator(source.end()));
  }
  source.clear();
}

bool is_halting(const IngestError& error) {
  switch (error.kind()) {
    case IngestErrorKind::Unauthorized:
    case IngestErrorKind::UpgradeRequired:
    case IngestErrorKind::RateLimited:
      return true;
    default:
      return false;
  }
}

// Units of a list, parsed when the batch builder asks for them.
class ListFeed final : public UnitFeed {
 public:
  ListFeed(AgentSource source, std::span<const SyncUnit> units) : source_(source), units_(units) {}
  std::optional<PreparedUnit> next() override {
    if (position_ >= units_.size()) return std::nullopt;
    return prepare_unit(source_, units_[position_++]);
  }

 private:
  AgentSource source_;
  std::span<const SyncUnit> units_;
  std::size_t position_ = 0;
};

}  // namespace

cursor::Status UnitCursor::advance(CursorStore& store, AgentSource source) const {
  if (const auto* file = std::get_if<File>(&value)) return store.put_file(source, *file);
  return store.put_composer(source, std::get<Composer>(value));
}

std::string BatchIdGenerator::operator()() {
  ++counter_;
  return label_ + "-" + std::to_string(counter_);
}

void merge_facts(SessionFacts& target, SessionFacts&& source) {
  append_moved(target.messages, source.messages);
  append_moved(target.tool_events, source.tool_events);
  append_moved(target.file_events, source.file_events);
  append_moved(target.capability_snapshots, source.capability_snapshots);
  append_moved(target.pull_request_links, source.pull_request_links);
}

std::size_t serialized_facts_bytes(const SessionFacts& facts) {
  thread_local std::string buffer;
  buffer.clear();
  collector_contracts::facts::write_json(buffer, facts);
  return buffer.size();
}

PreparedUnit prepare_unit(AgentSource source, const SyncUnit& unit) {
  return PreparedUnit{cursor::prepare_facts(source, collector_parser::assemble::session_facts(
                                                        source, unit.records, unit.context)),
                      unit.cursor};
}

namespace {

// The next batch, none when the units are used up. A unit that does not fit is left for
// the next batch, where it is filtered again and always taken. The lookups of one batch
// share one read transaction; `pending` are fact cursors taken as stored. Built while the
// `posted` batches may still be accepted: when a unit it would plan shares a fact identity with them, what
// the filter keeps of that unit depends on their answers, so the batch is put off (none): its units stay in
// `pending` and no id is taken. For this the units that join are all planned before any is taken.
cursor::Result<std::optional<IngestBatch>> next_batch(BatchBuilder& builder, CursorStore& store,
                                                      const cursor::PendingFactCursors& pending,
                                                      const PostedFacts* posted) {
  auto& taken = builder.pending;
  // Whether the unit at `index` of `taken` exists, taken from the feed when needed.
  const auto has_unit = [&](std::size_t index) {
    if (index < taken.size()) return true;
    auto unit = builder.units.next();
    if (!unit) return false;
    taken.push_back(std::move(*unit));
    return true;
  };
  if (!has_unit(0)) return std::optional<IngestBatch>();
  const AgentSource source = builder.context.source;
  auto read = collector_sync::sqlite::Transaction::begin_read(store.connection());
  if (!read) return CursorStoreError::sqlite(std::move(read).error());
  std::vector<cursor::FilterPlan> plans;
  std::size_t bytes = 0;
  while (plans.size() < builder.max_units && has_unit(plans.size())) {
    const PreparedUnit& unit = taken[plans.size()];
    if (posted != nullptr && posted->shares_a_fact(unit.facts)) {
      if (auto s = read->commit(); !s) return CursorStoreError::sqlite(std::move(s).error());
      return std::optional<IngestBatch>();
    }
    auto plan = store.plan_filter(source, unit.facts, pending);
    if (!plan) return std::move(plan).error();
    const std::size_t size = plan->json_bytes;
    const bool fits = size <= builder.max_bytes && bytes <= builder.max_bytes - size;
    // A unit after the first that does not fit stays pending for the next batch.
    if (!plans.empty() && !fits) break;
    bytes += size;
    plans.push_back(std::move(*plan));
  }
  if (auto s = read->commit(); !s) return CursorStoreError::sqlite(std::move(s).error());
  IngestBatch batch;
  for (const cursor::FilterPlan& plan : plans) {
    PreparedUnit unit = std::move(taken.front());
    taken.pop_front();
    auto kept = cursor::take_unsent(std::move(unit.facts), plan);
    // Merged into one object, the units' lists take no more than their own objects did.
    batch.facts_json_bytes += kept.json_bytes;
    merge_facts(batch.facts, std::move(kept.facts));
    batch.unit_cursors.push_back(std::move(unit.cursor));
    append_moved(batch.fact_cursors, kept.fact_cursors);
  }
  batch.collector_batch_id = builder.next_batch_id();
  batch.desktop_version = builder.context.desktop_version;
  batch.parser_version = builder.context.parser_version;
  batch.source = source;
  return std::optional<IngestBatch>(std::move(batch));
}

}  // namespace

cursor::Result<UploadSummary> upload_units(IngestClient& client, CursorStore& store,
                                           orchestrator::Orchestrator& orchestrator,
                                           const UploadContext& context, std::span<const SyncUnit> units,
                                           BatchIdGenerator& next_batch_id, UploadLimits limits,
                                           const CancelToken* cancel, CursorStore* cursor_writer) {
  ListFeed feed(context.source, units);
  return upload_feed(client, store, orchestrator, context, feed, next_batch_id, limits, cancel,
                     cursor_writer);
}

cursor::Result<UploadSummary> upload_feed(IngestClient& client, CursorStore& store,
                                          orchestrator::Orchestrator& orchestrator,
                                          const UploadContext& context, UnitFeed& units,
                                          BatchIdGenerator& next_batch_id, UploadLimits limits,
                                          const CancelToken* cancel, CursorStore* cursor_writer) {
  limits.max_units = std::max<std::size_t>(limits.max_units, 1);
  limits.max_bytes = std::max<std::size_t>(limits.max_bytes, 1);
  limits.max_in_flight = std::max<std::size_t>(limits.max_in_flight, 1);

  UploadSummary summary;
  BatchBuilder builder{context, units, next_batch_id, limits.max_units, limits.max_bytes};
  Uploads uploads(client, cancel);
  UnwrittenBatches unwritten;
  CursorWriter writer(cursor_writer != nullptr ? *cursor_writer : store, cursor_writer != nullptr,
                      context.source);

  // What was accepted before the failure is still written, when the store lets it.
  const auto store_failure = [&](CursorStoreError error) -> cursor::Result<UploadSummary> {
    (void)orchestrator.apply(OrchestratorEvent::CycleFailed);
    uploads.abandon_all();
    writer.drain();
    return error;
  };
  // The accepted batches' writes are all done first: a failed one is a store failure.
  const auto finish = [&]() -> cursor::Result<UploadSummary> {
    uploads.abandon_all();
    writer.drain();
    if (auto failed = writer.failure()) return store_failure(std::move(*failed));
    summary.advanced = writer.advanced_units();
    const bool clean = summary.failed == 0 && !summary.halted;
    summary.closing_actions =
        orchestrator.apply(clean ? OrchestratorEvent::CycleSucceeded : OrchestratorEvent::CycleFailed);
    return std::move(summary);
  };
  // Builds and starts one batch; false when the units are used up or the batch is put
  // off. The accepted batches still being written count as written for its filter. A
  // batch is put off when the answers still out could change what it keeps. Ahead,
  // while every place is taken: the batch waits, prepared, for the next free place.
  std::optional<CursorStoreError> build_error;
  const auto start_next = [&](bool ahead) -> bool {
    writer.wait_for_room(kMaxUnwrittenBatches);
    if (auto failed = writer.failure()) {
      build_error = std::move(*failed);
      return false;
    }
    // Counted before the filter's snapshot is taken: it shows at least these.
    unwritten.drop_written(writer.written());
    auto built = next_batch(builder, store, unwritten.cursors(), &uploads.posted_facts());
    if (!built) {
      build_error = std::move(built).error();
      return false;
    }
    if (!built->has_value()) return false;
    uploads.start(std::move(**built), !ahead);
    return true;
  };
  // A store failure met ahead ends the stage where building the batch in its turn would
  // have met it: after the next upload is handled.
  std::optional<CursorStoreError> ahead_error;
  // Without the look-ahead over with: BM_FirstCycleDelayed/20 ms 1.146x wall (ed94684, 5 pairs).
  // The same: BM_FirstCycleDelayed/50 ms 1.074x wall (ed94684, 5 pairs).
  const auto build_ahead = [&] {
    if (uploads.has_ready() || ahead_error || uploads.posted() < limits.max_in_flight) return;
    if (!start_next(true) && build_error) {
      ahead_error = std::move(build_error);
      build_error.reset();
    }
  };

  if (cancel != nullptr && cancel->cancelled()) {
    summary.halted = units.next().has_value();
    return finish();
  }
  for (std::size_t i = 0; i < limits.max_in_flight; ++i) {
    if (!start_next(false)) break;
  }
  if (build_error) return store_failure(std::move(*build_error));
  build_ahead();

  while (uploads.posted() != 0) {
    PostedBatch posted = uploads.wait_next();
    if (posted.outcome) {
      auto accepted = std::make_shared<const IngestBatch>(std::move(posted.batch));
      if (writer.threaded()) unwritten.add(accepted);
      writer.push(std::move(accepted));
      if (auto failed = writer.failure()) return store_failure(std::move(*failed));
    } else {
      summary.failed += unit_count(posted.batch);
      const IngestError& error = posted.outcome.error();
      if (!summary.first_error) summary.first_error = error;
      if (is_halting(error)) {
        summary.halted = true;
        return finish();
      }
    }
    if (cancel != nullptr && cancel->cancelled()) {
      summary.halted = true;
      return finish();
    }
    if (uploads.has_ready()) {
      uploads.post_ready();
    } else if (ahead_error) {
      return store_failure(std::move(*ahead_error));
    } else {
      // A batch put off earlier left a place empty: every free place is filled again.
      while (uploads.posted() < limits.max_in_flight && start_next(false)) {
      }
    }
    if (build_error) return store_failure(std::move(*build_error));
    build_ahead();
  }
  return finish();
}

}  // namespace collector_sync::sync_cycle
