#include "collector_sync/sync_cycle.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "collector_parser/assemble.hpp"
#include "collector_sync/sqlite.hpp"

namespace collector_sync::sync_cycle {

namespace enums = collector_contracts::enums;
using collector_api_client::client::IngestEnvelope;
using collector_api_client::error::IngestErrorKind;
using orchestrator::OrchestratorEvent;

namespace {

// Accepted batches whose cursor writes may wait behind the one being written.
constexpr std::size_t kMaxUnwrittenBatches = 32;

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

IngestEnvelope envelope_of(IngestBatch& batch) {
  IngestEnvelope envelope;
  envelope.batch.source = batch.source;
  envelope.batch.collector_batch_id = batch.collector_batch_id;
  envelope.batch.desktop_version = batch.desktop_version;
  envelope.batch.parser_version = batch.parser_version;
  envelope.facts = std::move(batch.facts);
  envelope.facts_json_bytes = batch.facts_json_bytes;
  batch.facts = SessionFacts{};
  return envelope;
}

using Outcome = collector_contracts::error::Result<IngestAccepted, IngestError>;

// The fact identities of the batches posted and not yet handed back, by hash: a unit
// holding one of them may keep other facts once those answers are in. A collision
// only makes a batch wait for its turn.
class PostedFacts {
 public:
  void add(std::span<const cursor::FactCursor> cursors) {
    for (const auto& cursor : cursors) ++counts_[key(cursor)];
  }
  void remove(std::span<const cursor::FactCursor> cursors) {
    for (const auto& cursor : cursors) {
      const auto found = counts_.find(key(cursor));
      if (found != counts_.end() && --found->second == 0) counts_.erase(found);
    }
  }
  // Whether some fact of `facts` has its identity among them, whatever its content.
  [[nodiscard]] bool shares_a_fact(const cursor::PreparedFacts& facts) const {
    if (counts_.empty()) return false;
    return std::any_of(facts.cursors.begin(), facts.cursors.end(),
                       [&](const cursor::FactCursor& cursor) { return counts_.contains(key(cursor)); });
  }

 private:
  static std::size_t key(const cursor::FactCursor& cursor) {
    return cursor::fact_key_hash(cursor.category, cursor.fact_identity);
  }
  std::unordered_map<std::size_t, std::uint32_t> counts_;
};

// The uploads of one stage, on a few threads kept for the stage (a thread per upload
// cost a stack mapped and handed back each time): an upload prepares its request at once
// and posts it (a blocking client call) when it is given a place. Finished outcomes
// queue up for the stage's thread, which alone touches the store. At most one upload
// waits, prepared, for a place.
class Uploads {
 public:
  Uploads(IngestClient& client, const CancelToken* stage_cancel)
      : client_(client), stage_cancel_(stage_cancel) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads() {
    abandon_all();
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_changed_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  // Posted as soon as its request is prepared when `post_now`, else once post_ready is
  // called.
  void start(IngestBatch batch, bool post_now) {
    auto upload = std::make_unique<Upload>();
    upload->envelope = envelope_of(batch);
    upload->batch = std::move(batch);
    upload->posted = post_now;
    Upload* raw = upload.get();
    if (stage_cancel_ != nullptr && stage_cancel_->cancelled()) raw->token.cancel();
    if (post_now) {
      posted_facts_.add(raw->batch.fact_cursors);
    } else {
      ready_ = raw;
    }
    in_flight_.push_back(std::move(upload));
    {
      const std::lock_guard lock(mutex_);
      queued_.push_back(raw);
      // Every upload in flight (two posted, one ready) has a thread of its own, so a
      // ready one waiting for its place never holds up a posted one.
      if (workers_.size() < in_flight_.size()) workers_.emplace_back([this] { work(); });
    }
    queued_changed_.notify_one();
  }

  [[nodiscard]] bool has_ready() const { return ready_ != nullptr; }

  // Gives the waiting upload its place.
  void post_ready() {
    posted_facts_.add(ready_->batch.fact_cursors);
    {
      const std::lock_guard lock(mutex_);
      ready_->posted = true;
    }
    ready_ = nullptr;
    placed_.notify_all();
  }

  // Uploads posted and not yet handed back.
  [[nodiscard]] std::size_t posted() const { return in_flight_.size() - (ready_ != nullptr ? 1 : 0); }

  [[nodiscard]] const PostedFacts& posted_facts() const { return posted_facts_; }

  // Waits for the next posted upload to finish and hands back its batch and outcome.
  PostedBatch wait_next() {
    Upload* done = nullptr;
    {
      std::unique_lock lock(mutex_);
      while (finished_.empty()) {
        if (stage_cancel_ == nullptr) {
          finished_changed_.wait(lock);
          continue;
        }
        // The stage's cancel reaches the uploads in flight, which then finish early, and
        // the one waiting for a place, which is never posted.
        finished_changed_.wait_for(lock, std::chrono::milliseconds(20));
        if (stage_cancel_->cancelled()) {
          for (auto& upload : in_flight_) upload->token.cancel();
          placed_.notify_all();
        }
      }
      done = finished_.front();
      finished_.pop_front();
    }
    posted_facts_.remove(done->batch.fact_cursors);
    PostedBatch posted{std::move(done->batch), std::move(*done->outcome)};
    std::erase_if(in_flight_, [done](const auto& upload) { return upload.get() == done; });
    return posted;
  }

  // Cancels every upload still in flight and waits until its thread is done with it; its
  // outcome is dropped, so its cursors never move. The one waiting for a place is never
  // posted.
  void abandon_all() {
    for (auto& upload : in_flight_) upload->token.cancel();
    {
      std::unique_lock lock(mutex_);
      // A thread between its look at its token and its wait sees the cancel.
      placed_.notify_all();
      finished_changed_.wait(lock, [this] {
        return std::all_of(in_flight_.begin(), in_flight_.end(),
                           [](const auto& upload) { return upload->settled; });
      });
      finished_.clear();
    }
    in_flight_.clear();
    ready_ = nullptr;
    posted_facts_ = PostedFacts{};
  }

 private:
  struct Upload {
    IngestBatch batch;        // its facts moved into the envelope
    IngestEnvelope envelope;  // freed once the request is prepared
    CancelToken token;
    bool posted = false;   // under mutex_ once queued
    bool settled = false;  // under mutex_: its thread is done with it
    std::optional<Outcome> outcome;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;
      Upload* upload = queued_.front();
      queued_.pop_front();
      lock.unlock();
      run(*upload);
      lock.lock();
    }
  }

  // Runs on a worker: prepares, waits for the place, posts, hands the outcome back. The
  // last thing it does to `upload` is settle it.
  void run(Upload& upload) {
    auto request = client_.prepare(upload.envelope);
    upload.envelope = IngestEnvelope{};  // only the compressed body waits and is sent
    std::unique_lock lock(mutex_);
    placed_.wait(lock, [&upload] { return upload.posted || upload.token.cancelled(); });
    if (upload.posted) {
      lock.unlock();
      std::optional<Outcome> outcome;
      if (request.ok()) {
        outcome.emplace(client_.post(*request, &upload.token));
      } else {
        outcome.emplace(std::move(request).error());
      }
      lock.lock();
      upload.outcome = std::move(outcome);
      finished_.push_back(&upload);
    }  // else dropped unsent
    upload.settled = true;
    // Only the stage's thread waits for outcomes.
    finished_changed_.notify_one();
  }

  IngestClient& client_;
  const CancelToken* stage_cancel_;
  std::vector<std::unique_ptr<Upload>> in_flight_;
  Upload* ready_ = nullptr;
  PostedFacts posted_facts_;
  std::mutex mutex_;
  // One for each kind of waiter, so that a change wakes only the threads it concerns:
  // the threads waiting for an upload to start, the one waiting for its place, and the
  // stage's thread waiting for outcomes.
  std::condition_variable queued_changed_;
  std::condition_variable placed_;
  std::condition_variable finished_changed_;
  std::deque<Upload*> queued_;
  std::deque<Upload*> finished_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

std::uint32_t unit_count(const IngestBatch& batch) {
  return static_cast<std::uint32_t>(batch.unit_cursors.size());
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

// An accepted batch's cursors: the fact cursors, then the unit cursors in batch order,
// in one transaction. A failed fact-cursor write leaves the batch unwritten; a failed
// unit-cursor write keeps the fact cursors and the earlier unit cursors.
cursor::Status write_accepted(CursorStore& store, AgentSource source, const IngestBatch& batch) {
  auto tx = collector_sync::sqlite::Transaction::begin(store.connection());
  if (!tx) return CursorStoreError::sqlite(std::move(tx).error());
  if (auto s = store.upsert_facts(source, batch.fact_cursors); !s) return s;
  for (const UnitCursor& unit_cursor : batch.unit_cursors) {
    if (auto s = unit_cursor.advance(store, source); !s) {
      // What was written before stays written; the write's own error is the one reported.
      static_cast<void>(tx->commit());
      return s;
    }
  }
  if (auto s = tx->commit(); !s) return CursorStoreError::sqlite(std::move(s).error());
  return collector_contracts::error::Unit{};
}

// Writes accepted batches' cursors, batch by batch in the order they were accepted.
// With a store of its own, on a thread of its own while the stage goes on building and
// posting; else at once on the calling thread. After a failed write nothing more is
// written: the batches behind it are sent again by a later cycle.
class CursorWriter {
 public:
  CursorWriter(CursorStore& store, bool threaded, AgentSource source) : store_(store), source_(source) {
    if (threaded) thread_ = std::thread([this] { run(); });
  }
  CursorWriter(const CursorWriter&) = delete;
  CursorWriter& operator=(const CursorWriter&) = delete;
  // Finishes the write in progress; the rest are dropped.
  ~CursorWriter() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  [[nodiscard]] bool threaded() const { return thread_.joinable(); }

  void push(std::shared_ptr<const IngestBatch> batch) {
    if (!threaded()) {
      if (!failure_) record(*batch, write_accepted(store_, source_, *batch));
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }

  // Batches whose cursors are committed (a failed one not among them).
  [[nodiscard]] std::size_t written() const {
    const std::lock_guard lock(mutex_);
    return written_;
  }
  [[nodiscard]] std::uint32_t advanced_units() const {
    const std::lock_guard lock(mutex_);
    return advanced_units_;
  }
  // The first failed write so far.
  [[nodiscard]] std::optional<CursorStoreError> failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
  }
  // Waits until every queued write is done (or one failed).
  void drain() { wait_for_room(0); }
  // Waits until at most `queued` batches wait for their writes (or one failed), so a
  // slow disk holds the uploads back instead of the queue growing.
  void wait_for_room(std::size_t queued) {
    if (!threaded()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() + (busy_ ? 1 : 0) <= queued || failure_; });
  }

 private:
  void record(const IngestBatch& batch, cursor::Status status) {
    if (status) {
      ++written_;
      advanced_units_ += unit_count(batch);
    } else {
      failure_ = std::move(status).error();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !failure_); });
      if (stopping_) return;
      std::shared_ptr<const IngestBatch> batch = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      cursor::Status status = write_accepted(store_, source_, *batch);
      lock.lock();
      busy_ = false;
      record(*batch, std::move(status));
      if (failure_) queue_.clear();
      changed_.notify_all();
    }
  }

  CursorStore& store_;
  const AgentSource source_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const IngestBatch>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::size_t written_ = 0;
  std::uint32_t advanced_units_ = 0;
  std::optional<CursorStoreError> failure_;
  std::thread thread_;
};

// The fact cursors of the accepted batches whose writes the store does not show yet,
// for the filter of the next batch. A batch leaves once its commit is visible.
class UnwrittenBatches {
 public:
  void add(std::shared_ptr<const IngestBatch> batch) {
    cursors_.add(batch->fact_cursors);
    batches_.push_back(std::move(batch));
  }
  // `written`: how many of the batches added so far are committed, read before the
  // filter's snapshot is taken.
  void drop_written(std::size_t written) {
    while (dropped_ < written && !batches_.empty()) {
      cursors_.remove(batches_.front()->fact_cursors);
      batches_.pop_front();
      ++dropped_;
    }
  }
  [[nodiscard]] const cursor::PendingFactCursors& cursors() const { return cursors_; }

 private:
  cursor::PendingFactCursors cursors_;
  std::deque<std::shared_ptr<const IngestBatch>> batches_;
  std::size_t dropped_ = 0;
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

// The next batch, none when the units are used up. Built while the `posted` batches may
// still be accepted: when a unit it would plan shares a fact identity with them, what the
// filter keeps of that unit depends on their answers, so the batch is put off (none): its
// units stay in `pending` and no id is taken. For this the units that join are all
// planned before any is taken.
cursor::Result<std::optional<IngestBatch>> build_batch(BatchBuilder& builder, CursorStore& store,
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

cursor::Result<std::optional<IngestBatch>> next_batch(BatchBuilder& builder, CursorStore& store,
                                                      const cursor::PendingFactCursors& pending) {
  return build_batch(builder, store, pending, nullptr);
}

PostedBatch post_batch(IngestClient& client, IngestBatch batch, const CancelToken* cancel) {
  const IngestEnvelope envelope = envelope_of(batch);
  Outcome outcome = client.ingest(envelope, cancel);
  return PostedBatch{std::move(batch), std::move(outcome)};
}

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
    auto built = build_batch(builder, store, unwritten.cursors(), &uploads.posted_facts());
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
