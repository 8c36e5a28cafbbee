// The upload stage's cursor writes: accepted batches' cursors written in acceptance order,
// on a thread and connection of their own or on the stage's, and the cursors of the ones
// not yet visible to the filter. See sync_cycle.cpp for the stage's threads as a whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "collector_sync/sync_cycle.hpp"
#include "vantrel_platform/locking.hpp"

namespace collector_sync::sync_cycle::internal {

// Accepted batches whose cursor writes may wait behind the one being written.
inline constexpr std::size_t kMaxUnwrittenBatches = 32;

// The units a batch advances once written (or fails, when refused).
inline std::uint32_t unit_count(const IngestBatch& batch) {
  return static_cast<std::uint32_t>(batch.unit_cursors.size());
}

// An accepted batch's cursors: the fact cursors, then the unit cursors in batch order,
// in one transaction. A failed fact-cursor write leaves the batch unwritten; a failed
// unit-cursor write keeps the fact cursors and the earlier unit cursors.
cursor::Status write_accepted(CursorStore& store, AgentSource source, const IngestBatch& batch);

// Writes accepted batches' cursors, batch by batch in the order they were accepted.
// With a store of its own, on a thread of its own while the stage goes on building and
// posting; else at once on the calling thread. Either way no store write holds the
// mutex. After a failed write nothing more is written: the batches behind it are sent
// again by a later cycle. Every call is the stage thread's, which keeps the order when
// the calling thread writes.
// Without the thread and its connection over with:
//   BM_FirstCycleAlone 1.100x wall, 0.92x peak (ed94684, 14 pairs).
//   BM_FirstCycleLargeFilesAlone 1.091x wall, 0.98x peak (ed94684, 14 pairs).
class CursorWriter {
 public:
  CursorWriter(CursorStore& store, bool threaded, AgentSource source);
  CursorWriter(const CursorWriter&) = delete;
  CursorWriter& operator=(const CursorWriter&) = delete;
  // Finishes the write in progress; the rest are dropped.
  ~CursorWriter() VANTREL_EXCLUDES(mutex_);

  [[nodiscard]] bool threaded() const { return thread_.joinable(); }
  void push(std::shared_ptr<const IngestBatch> batch) VANTREL_EXCLUDES(mutex_);
  // Batches whose cursors are committed (a failed one not among them).
  [[nodiscard]] std::size_t written() const VANTREL_EXCLUDES(mutex_);
  [[nodiscard]] std::uint32_t advanced_units() const VANTREL_EXCLUDES(mutex_);
  // The first failed write so far.
  [[nodiscard]] std::optional<CursorStoreError> failure() const VANTREL_EXCLUDES(mutex_);
  // Waits until every queued write is done (or one failed).
  void drain() VANTREL_EXCLUDES(mutex_) { wait_for_room(0); }
  // Waits until at most `queued` batches wait for their writes (or one failed), so a
  // slow disk holds the uploads back instead of the queue growing.
  void wait_for_room(std::size_t queued) VANTREL_EXCLUDES(mutex_);

 private:
  void record(const IngestBatch& batch, cursor::Status status) VANTREL_REQUIRES(mutex_);
  void run() VANTREL_EXCLUDES(mutex_);

  // Set at construction. The store is the writer thread's alone when threaded.
  CursorStore& store_;
  const AgentSource source_;

  mutable vantrel_platform::locking::Mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const IngestBatch>> queue_ VANTREL_GUARDED_BY(mutex_);
  bool busy_ VANTREL_GUARDED_BY(mutex_) = false;
  bool stopping_ VANTREL_GUARDED_BY(mutex_) = false;
  std::size_t written_ VANTREL_GUARDED_BY(mutex_) = 0;
  std::uint32_t advanced_units_ VANTREL_GUARDED_BY(mutex_) = 0;
  std::optional<CursorStoreError> failure_ VANTREL_GUARDED_BY(mutex_);

  std::thread thread_;  // started last, joined by the destructor
};

// The fact cursors of the accepted batches whose writes the store does not show yet,
// for the filter of the next batch. A batch leaves once its commit is visible. The
// stage thread's alone.
class UnwrittenBatches {
 public:
  void add(std::shared_ptr<const IngestBatch> batch);
  // `written`: how many of the batches added so far are committed, read before the
  // filter's snapshot is taken.
  void drop_written(std::size_t written);
  [[nodiscard]] const cursor::PendingFactCursors& cursors() const { return cursors_; }

 private:
  cursor::PendingFactCursors cursors_;
  std::deque<std::shared_ptr<const IngestBatch>> batches_;
  std::size_t dropped_ = 0;
};

}  // namespace collector_sync::sync_cycle::internal
