// The upload stage's uploads: batches posted on a few threads kept for the stage, with the
// facts of the batches still out. See sync_cycle.cpp for the stage's threads as a whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector_sync/sync_cycle.hpp"
#include "vantrel_platform/locking.hpp"

namespace collector_sync::sync_cycle::internal {

using collector_api_client::client::IngestEnvelope;
using Outcome = collector_contracts::error::Result<IngestAccepted, IngestError>;

// The batch's facts moved into an envelope with its identity and versions.
collector_api_client::client::IngestEnvelope envelope_of(IngestBatch& batch);

// The fact identities of the batches posted and not yet handed back, by hash: a unit
// holding one of them may keep other facts once those answers are in. A collision
// only makes a batch wait for its turn.
class PostedFacts {
 public:
  void add(std::span<const cursor::FactCursor> cursors);
  void remove(std::span<const cursor::FactCursor> cursors);
  // Whether some fact of `facts` has its identity among them, whatever its content.
  [[nodiscard]] bool shares_a_fact(const cursor::PreparedFacts& facts) const;

 private:
  std::unordered_map<std::size_t, std::uint32_t> counts_;
};

// The uploads of one stage, on a few threads kept for the stage (a thread per upload
// cost a stack mapped and handed back each time): an upload prepares its request at once
// and posts it (a blocking client call) when it is given a place. Finished outcomes
// queue up for the stage's thread, which alone touches the store. At most one upload
// waits, prepared, for a place. Every call but the workers' own is the stage thread's.
class Uploads {
 public:
  Uploads(IngestClient& client, const CancelToken* stage_cancel)
      : client_(client), stage_cancel_(stage_cancel) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads() VANTREL_EXCLUDES(mutex_);

  // Posted as soon as its request is prepared when `post_now`, else once post_ready is
  // called. Only while no upload waits for a place may one be started that waits too.
  void start(IngestBatch batch, bool post_now) VANTREL_EXCLUDES(mutex_);
  [[nodiscard]] bool has_ready() const { return ready_ != nullptr; }
  // Gives the waiting upload its place.
  void post_ready() VANTREL_EXCLUDES(mutex_);
  // Uploads posted and not yet handed back.
  [[nodiscard]] std::size_t posted() const { return in_flight_.size() - (ready_ != nullptr ? 1 : 0); }
  [[nodiscard]] const PostedFacts& posted_facts() const { return posted_facts_; }
  // Waits for the next posted upload to finish and hands back its batch and outcome.
  PostedBatch wait_next() VANTREL_EXCLUDES(mutex_);
  // Cancels every upload still in flight and waits until its thread is done with it; its
  // outcome is dropped, so its cursors never move. The one waiting for a place is never
  // posted.
  void abandon_all() VANTREL_EXCLUDES(mutex_);

 private:
  struct Upload {
    Upload(Uploads& uploads, bool post_now) : owner(&uploads), posted(post_now) {}

    // Runs on a worker: prepares the batch's request, waits for the place, posts it and
    // hands the outcome back. The last thing it does is settle the upload, which the stage
    // may then free.
    void post_batch() VANTREL_EXCLUDES(owner->mutex_);
    void give_place() VANTREL_EXCLUDES(owner->mutex_);
    // The stage's, once the upload is taken from the finished ones.
    Outcome take_outcome() VANTREL_EXCLUDES(owner->mutex_);
    void wait_settled() VANTREL_EXCLUDES(owner->mutex_);

    Uploads* const owner;
    // The stage thread's throughout, its facts moved into the envelope before the upload
    // is queued: post_ready reads its fact cursors and wait_next takes it back; the
    // worker never touches it.
    IngestBatch batch;
    // Set before the upload is queued, then its worker's, which frees it once the
    // request is prepared.
    IngestEnvelope envelope;
    CancelToken token;  // cancelled from any thread
    // Set before it is queued, then under the uploads' mutex.
    bool posted VANTREL_GUARDED_BY(owner->mutex_);
    bool settled VANTREL_GUARDED_BY(owner->mutex_) = false;  // its worker is done with it
    std::optional<Outcome> outcome VANTREL_GUARDED_BY(owner->mutex_);
  };

  void work() VANTREL_EXCLUDES(mutex_);

  // Set at construction.
  IngestClient& client_;
  const CancelToken* stage_cancel_;

  // The stage thread's alone.
  std::vector<std::unique_ptr<Upload>> in_flight_;
  Upload* ready_ = nullptr;
  PostedFacts posted_facts_;
  std::vector<std::thread> workers_;  // joined by the destructor

  // Shared with the workers.
  vantrel_platform::locking::Mutex mutex_;
  // One for each kind of waiter, so that a change wakes only the threads it concerns:
  // the threads waiting for an upload to start, the one waiting for its place, and the
  // stage's thread waiting for outcomes.
  std::condition_variable queued_changed_;
  std::condition_variable placed_;
  std::condition_variable finished_changed_;
  std::deque<Upload*> queued_ VANTREL_GUARDED_BY(mutex_);
  std::deque<Upload*> finished_ VANTREL_GUARDED_BY(mutex_);
  bool stopping_ VANTREL_GUARDED_BY(mutex_) = false;
};

}  // namespace collector_sync::sync_cycle::internal
