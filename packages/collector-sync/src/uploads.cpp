/*
 * Turns ingest batches into uploads posted on worker threads, with one thread per upload in
 * flight. start moves a batch's facts into an envelope, queues the upload and adds a worker if
 * needed. A worker prepares the request, waits under the mutex until the upload is posted or
 * cancelled, then posts it and queues it on finished_. The stage thread calls post_ready to
 * release the one waiting upload and wait_next to collect outcomes in finishing order. Meanwhile
 * PostedFacts counts the fact keys of posted batches until they are handed back.
 */
#include "uploads.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string_view>
#include <utility>

namespace collector_sync::sync_cycle::internal {

using vantrel_platform::locking::Lock;

collector_api_client::client::IngestEnvelope envelope_of(IngestBatch& batch) {
  IngestEnvelope envelope;
  envelope.batch.source = batch.source;
  envelope.batch.collector_batch_id = batch.collector_batch_id;
  envelope.batch.desktop_version = batch.desktop_version;
  envelope.batch.parser_version = batch.parser_version;
  envelope.facts = std::move(batch.facts);
  envelope.facts_json_bytes = batch.facts_json_bytes;
  // The moved-from facts are reset, so the batch the stage keeps holds empty lists rather than
  // unspecified ones.
  batch.facts = SessionFacts{};
  return envelope;
}

namespace {

// Only the hash is counted, so two facts whose keys collide share one count.
std::size_t key(const cursor::FactCursor& cursor) {
  return cursor::fact_key_hash(cursor.category, cursor.fact_identity);
}

}  // namespace

void PostedFacts::add(std::span<const cursor::FactCursor> cursors) {
  for (const auto& cursor : cursors) ++counts_[key(cursor)];
}

void PostedFacts::remove(std::span<const cursor::FactCursor> cursors) {
  for (const auto& cursor : cursors) {
    const auto found = counts_.find(key(cursor));
    // A key never added is ignored. A fact in two posted batches stays until both are removed.
    if (found != counts_.end() && --found->second == 0) counts_.erase(found);
  }
}

bool PostedFacts::shares_a_fact(const cursor::PreparedFacts& facts) const {
  if (counts_.empty()) return false;
  return std::any_of(facts.cursors.begin(), facts.cursors.end(),
                     [&](const cursor::FactCursor& cursor) { return counts_.contains(key(cursor)); });
}

Uploads::~Uploads() {
  abandon_all();
  {
    const Lock lock(mutex_);
    stopping_ = true;
  }
  queued_changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Uploads::start(IngestBatch batch, bool post_now) {
  assert(post_now || ready_ == nullptr);
  auto upload = std::make_unique<Upload>(*this, post_now);
  upload->envelope = envelope_of(batch);
  upload->batch = std::move(batch);
  Upload* raw = upload.get();
  // A stage that is already cancelled cancels the new token at once, because wait_next passes the
  // cancel only to uploads that are in flight when it polls.
  if (stage_cancel_ != nullptr && stage_cancel_->cancelled()) raw->token.cancel();
  if (post_now) {
    posted_facts_.add(raw->batch.fact_cursors);
  } else {
    ready_ = raw;
  }
  in_flight_.push_back(std::move(upload));
  // Every upload in flight (two posted, one ready) has a thread of its own, so a ready
  // one waiting for its place never holds up a posted one.
  if (workers_.size() < in_flight_.size()) workers_.emplace_back([this] { work(); });
  {
    const Lock lock(mutex_);
    queued_.push_back(raw);
  }
  queued_changed_.notify_one();
}

void Uploads::post_ready() {
  posted_facts_.add(ready_->batch.fact_cursors);
  ready_->give_place();
  ready_ = nullptr;
  placed_.notify_all();
}

PostedBatch Uploads::wait_next() {
  Upload* done = nullptr;
  {
    Lock lock(mutex_);
    while (finished_.empty()) {
      if (stage_cancel_ == nullptr) {
        // With no stage cancel to poll, this blocks until a worker finishes an upload.
        lock.wait(finished_changed_);
        continue;
      }
      // The stage's cancel reaches the uploads in flight, which then finish early, and
      // the one waiting for a place, which is never posted.
      lock.wait_for(finished_changed_, std::chrono::milliseconds(20));
      if (stage_cancel_->cancelled()) {
        for (auto& upload : in_flight_) upload->token.cancel();
        placed_.notify_all();
      }
    }
    done = finished_.front();
    finished_.pop_front();
  }
  posted_facts_.remove(done->batch.fact_cursors);
  PostedBatch posted{std::move(done->batch), done->take_outcome()};
  // This frees the upload. Its worker pushed it to finished_ and set settled under one hold of the
  // mutex, so the worker is already done with it.
  std::erase_if(in_flight_, [done](const auto& upload) { return upload.get() == done; });
  return posted;
}

void Uploads::abandon_all() {
  for (auto& upload : in_flight_) upload->token.cancel();
  {
    const Lock lock(mutex_);
    // A thread between its look at its token and its wait sees the cancel.
    placed_.notify_all();
  }
  // An upload waiting for a place wakes and drops itself. A posted one returns once its client
  // call ends.
  for (auto& upload : in_flight_) upload->wait_settled();
  {
    const Lock lock(mutex_);
    // finished_ points into in_flight_, so it is cleared before the uploads are freed.
    finished_.clear();
  }
  in_flight_.clear();
  ready_ = nullptr;
  posted_facts_ = PostedFacts{};
}

void Uploads::work() {
  Lock lock(mutex_);
  for (;;) {
    while (!stopping_ && queued_.empty()) lock.wait(queued_changed_);
    // The queue is empty here only when stopping, so a worker posts or drops every queued upload
    // before it exits.
    if (queued_.empty()) return;
    Upload* upload = queued_.front();
    queued_.pop_front();
    lock.unlock();
    upload->post_batch();
    lock.lock();
  }
}

void Uploads::Upload::post_batch() {
  // The request is prepared outside the mutex, so a slow preparation holds up neither the stage
  // nor the other workers.
  auto request = owner->client_.prepare(envelope);
  envelope = IngestEnvelope{};  // only the compressed body waits and is sent
  Lock lock(owner->mutex_);
  while (!posted && !token.cancelled()) lock.wait(owner->placed_);
  if (posted) {
    lock.unlock();
    std::optional<Outcome> result;
    if (request.ok()) {
      // The mutex is released for the blocking post, and the token can end it early.
      result.emplace(owner->client_.post(*request, &token));
    } else {
      result.emplace(std::move(request).error());
    }
    lock.lock();
    outcome = std::move(result);
    owner->finished_.push_back(this);
  }  // else dropped unsent
  settled = true;
  // Only the stage's thread waits for outcomes.
  owner->finished_changed_.notify_one();
}

void Uploads::Upload::give_place() {
  const Lock lock(owner->mutex_);
  posted = true;
}

Outcome Uploads::Upload::take_outcome() {
  const Lock lock(owner->mutex_);
  // This is called only for uploads taken from finished_, and each of those had its outcome set
  // before it was queued there.
  return std::move(*outcome);
}

void Uploads::Upload::wait_settled() {
  Lock lock(owner->mutex_);
  while (!settled) lock.wait(owner->finished_changed_);
}

}  // namespace collector_sync::sync_cycle::internal
