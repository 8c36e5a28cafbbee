/*
 * Writes accepted batches' fact and unit cursors to the store, either on a writer thread fed by a
 * queue or at once on the caller. push queues a batch, and run takes one at a time, writes it with
 * the mutex released, then records the count or the first failure under the mutex. After a failure
 * the queue is emptied and nothing more is written. UnwrittenBatches keeps each batch's fact
 * cursors pending until drop_written learns its batch is committed.
 */
#include "cursor_writer.hpp"

#include <utility>

#include "collector_sync/sqlite.hpp"

namespace collector_sync::sync_cycle::internal {

using vantrel_platform::locking::Lock;

cursor::Status write_accepted(CursorStore& store, AgentSource source, const IngestBatch& batch) {
  auto tx = collector_sync::sqlite::Transaction::begin(store.connection());
  if (!tx) return CursorStoreError::sqlite(std::move(tx).error());
  // A failed fact-cursor write returns before any commit, so none of this batch's cursors are
  // committed.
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

CursorWriter::CursorWriter(CursorStore& store, bool threaded, AgentSource source)
    : store_(store), source_(source) {
  // The thread starts in the body, after every member is initialised, since run reads them at
  // once.
  if (threaded) thread_ = std::thread([this] { run(); });
}

CursorWriter::~CursorWriter() {
  if (!thread_.joinable()) return;
  {
    const Lock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CursorWriter::push(std::shared_ptr<const IngestBatch> batch) {
  if (!threaded()) {
    // Written outside the lock like the writer thread's own writes. Only the stage's
    // thread pushes, so no other write comes between the look at the failure and the
    // record of this one: the order holds.
    if (failure()) return;
    cursor::Status status = write_accepted(store_, source_, *batch);
    const Lock lock(mutex_);
    record(*batch, std::move(status));
    return;
  }
  {
    const Lock lock(mutex_);
    queue_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

std::size_t CursorWriter::written() const {
  const Lock lock(mutex_);
  return written_;
}

std::uint32_t CursorWriter::advanced_units() const {
  const Lock lock(mutex_);
  return advanced_units_;
}

std::optional<CursorStoreError> CursorWriter::failure() const {
  const Lock lock(mutex_);
  return failure_;
}

void CursorWriter::wait_for_room(std::size_t queued) {
  if (!threaded()) return;
  Lock lock(mutex_);
  while (queue_.size() + (busy_ ? 1 : 0) > queued && !failure_) lock.wait(changed_);
}

void CursorWriter::record(const IngestBatch& batch, cursor::Status status) {
  if (status) {
    ++written_;
    advanced_units_ += unit_count(batch);
  } else {
    failure_ = std::move(status).error();
  }
}

void CursorWriter::run() {
  Lock lock(mutex_);
  while (true) {
    while (!stopping_ && (queue_.empty() || failure_)) lock.wait(changed_);
    // Stopping is checked before the queue, so batches still queued at destruction are never
    // written.
    if (stopping_) return;
    std::shared_ptr<const IngestBatch> batch = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    cursor::Status status = write_accepted(store_, source_, *batch);
    lock.lock();
    busy_ = false;
    record(*batch, std::move(status));
    // The batches behind a failed one are discarded, and the notify wakes wait_for_room and drain.
    if (failure_) queue_.clear();
    changed_.notify_all();
  }
}

void UnwrittenBatches::add(std::shared_ptr<const IngestBatch> batch) {
  cursors_.add(batch->fact_cursors);
  batches_.push_back(std::move(batch));
}

void UnwrittenBatches::drop_written(std::size_t written) {
  // written is a running total and dropped_ counts batches already removed: written 5 with
  // dropped_ 3 removes the two oldest.
  while (dropped_ < written && !batches_.empty()) {
    cursors_.remove(batches_.front()->fact_cursors);
    batches_.pop_front();
    ++dropped_;
  }
}

}  // namespace collector_sync::sync_cycle::internal
