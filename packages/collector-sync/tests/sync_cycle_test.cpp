#include "collector_sync/sync_cycle.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector_parser/assemble.hpp"
#include "store_fixture.hpp"
#include "vantrel_test/deadline.hpp"
#include "vantrel_test/ingest_server.hpp"

namespace collector_sync::sync_cycle {
namespace {

namespace json = collector_contracts::json;
using collector_api_client::client::IngestEnvelope;
using collector_api_client::client::PreparedIngest;
using collector_api_client::error::IngestErrorKind;
using orchestrator::Orchestrator;
using orchestrator::OrchestratorAction;
using orchestrator::OrchestratorState;
using test_support::exec_sql;
using test_support::query_int;
using test_support::StoreTest;
using Outcome = collector_contracts::error::Result<IngestAccepted, IngestError>;
using namespace std::chrono_literals;

using vantrel_test::kPatience;

// Waits on `changed` (`lock` held) until `done`, `kPatience` at most; a failure naming
// `what` when that runs out.
template <typename Done>
bool await_event(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done,
                 const std::string& what) {
  if (changed.wait_for(lock, kPatience, done)) return true;
  ADD_FAILURE() << "waited " << std::chrono::seconds(kPatience).count() << " s for " << what;
  return false;
}

// The unit a batch carries, by its first message's session; "" when its facts were all
// delivered before and it carries none.
std::string session_of(const IngestEnvelope& envelope) {
  return envelope.facts.messages.empty() ? "" : envelope.facts.messages.front().vendor_session_id;
}

// An in-memory ingest service: each post is answered by `answer`, which sees the post's
// position and its envelope and may block; every posted envelope is recorded, and every
// prepared one.
class ScriptedClient final : public IngestClient {
 public:
  using Answer = std::function<Outcome(int call, const IngestEnvelope&, const CancelToken*)>;
  explicit ScriptedClient(Answer answer) : answer_(std::move(answer)) {}

  collector_contracts::error::Result<PreparedIngest, IngestError> prepare(
      const IngestEnvelope& envelope) override {
    {
      std::lock_guard lock(mutex_);
      prepared_.emplace(envelope.batch.collector_batch_id, envelope);
      changed_.notify_all();
    }
    return IngestClient::prepare(envelope);
  }

  Outcome post(const PreparedIngest& request, const CancelToken* cancel) override {
    int call = 0;
    IngestEnvelope envelope;
    {
      std::lock_guard lock(mutex_);
      call = static_cast<int>(batch_ids_.size());
      envelope = prepared_.at(request.batch.collector_batch_id);
      batch_ids_.push_back(envelope.batch.collector_batch_id);
      message_counts_.push_back(envelope.facts.messages.size());
      json_sizes_.emplace_back(envelope.facts_json_bytes, serialized_facts_bytes(envelope.facts));
      changed_.notify_all();
    }
    return answer_(call, envelope, cancel);
  }

  // Waits until `n` posts have started; whether they did.
  bool await_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return await_event(
        changed_, lock, [&] { return batch_ids_.size() >= n; }, std::to_string(n) + " posts to start");
  }
  // Waits until the request of the batch carrying `session` is prepared; whether it was.
  bool await_prepared(const std::string& session) {
    std::unique_lock lock(mutex_);
    return await_event(
        changed_, lock,
        [&] {
          return std::any_of(prepared_.begin(), prepared_.end(),
                             [&](const auto& prepared) { return session_of(prepared.second) == session; });
        },
        "the batch of " + session + " to be prepared");
  }
  bool was_prepared(const std::string& batch_id) {
    std::lock_guard lock(mutex_);
    return prepared_.contains(batch_id);
  }

  std::vector<std::string> batch_ids() {
    std::lock_guard lock(mutex_);
    return batch_ids_;
  }
  std::vector<std::size_t> message_counts() {
    std::lock_guard lock(mutex_);
    return message_counts_;
  }
  // Each posted envelope's counted JSON length of its facts, with the length they write.
  std::vector<std::pair<std::size_t, std::size_t>> json_sizes() {
    std::lock_guard lock(mutex_);
    return json_sizes_;
  }
  // Each posted batch's id with its message count, by id: uploads finish in any order.
  std::vector<std::pair<std::string, std::size_t>> sent_by_id() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::size_t>> sent;
    for (std::size_t i = 0; i < batch_ids_.size(); ++i) sent.emplace_back(batch_ids_[i], message_counts_[i]);
    std::sort(sent.begin(), sent.end());
    return sent;
  }

 private:
  Answer answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, IngestEnvelope> prepared_;
  std::vector<std::string> batch_ids_;
  std::vector<std::size_t> message_counts_;
  std::vector<std::pair<std::size_t, std::size_t>> json_sizes_;
};

Outcome accepted() { return IngestAccepted{1, 0}; }

// Waits for the stage to abandon this upload.
Outcome hang_until_cancelled(const CancelToken* cancel) {
  while (!cancel->wait_for(5s)) {
  }
  return IngestError::transport("request cancelled");
}

// A unit with one user prompt; `padding` grows its one message fact's JSON.
SyncUnit unit(const std::string& path, std::size_t padding = 0) {
  SyncUnit u;
  u.context.vendor_session_id = "s-" + path + std::string(padding, 'x');
  json::Parser parser;
  u.records.push_back(*parser.parse(R"({"type":"user","uuid":"u","message":{"content":"hi"}})"));
  u.cursor.value = cursor::FileCursor{path, 1000.5, 42, "sha256:head"};
  return u;
}

// A unit whose kept facts measure exactly `bytes`.
SyncUnit unit_of_size(const std::string& path, std::size_t bytes) {
  const std::size_t base = serialized_facts_bytes(
      collector_parser::assemble::session_facts(AgentSource::Claude, unit(path).records, unit(path).context));
  return unit(path, bytes - base);
}

// A unit of session `session` whose one message is `message_id`: two such units with
// the same ids hold the same fact, whose content (its time) `timestamp` can change.
SyncUnit unit_with_message(const std::string& path, const std::string& session, const std::string& message_id,
                           const std::string& timestamp = "2026-01-01T00:00:00Z") {
  SyncUnit u = unit(path);
  u.context.vendor_session_id = session;
  json::Parser parser;
  u.records = {*parser.parse(R"({"type":"user","uuid":")" + message_id + R"(","timestamp":")" + timestamp +
                             R"(","message":{"content":"hi"}})")};
  return u;
}

// The units of a list, each prepared as the stage takes it; a test can wait until the
// stage has taken some number of them.
class WatchedFeed final : public UnitFeed {
 public:
  explicit WatchedFeed(std::vector<SyncUnit> units) : units_(std::move(units)) {}

  std::optional<PreparedUnit> next() override {
    const std::lock_guard lock(mutex_);
    if (taken_ == units_.size()) return std::nullopt;
    PreparedUnit unit = prepare_unit(AgentSource::Claude, units_[taken_++]);
    changed_.notify_all();
    return unit;
  }

  bool await_taken(std::size_t n) {
    std::unique_lock lock(mutex_);
    return await_event(
        changed_, lock, [&] { return taken_ >= n; }, std::to_string(n) + " units to be taken");
  }

 private:
  const std::vector<SyncUnit> units_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t taken_ = 0;
};

// Counts the commits that write through the stores' connections: SQLite's WAL hook runs
// after each. While it watches, it stands in for the hook that checkpoints the log.
class Commits {
 public:
  explicit Commits(std::initializer_list<CursorStore*> stores) {
    for (CursorStore* store : stores) {
      if (store == nullptr) continue;
      handles_.push_back(store->connection().handle());
      sqlite3_wal_hook(handles_.back(), &Commits::committed, this);
    }
  }
  Commits(const Commits&) = delete;
  Commits& operator=(const Commits&) = delete;
  ~Commits() {
    for (sqlite3* handle : handles_) sqlite3_wal_hook(handle, nullptr, nullptr);
  }

  // Waits until `n` commits are done; whether they were.
  bool await(std::size_t n) {
    std::unique_lock lock(mutex_);
    return await_event(
        changed_, lock, [&] { return count_ >= n; }, std::to_string(n) + " cursor commits");
  }

 private:
  static int committed(void* self, sqlite3*, const char*, int) {
    auto& commits = *static_cast<Commits*>(self);
    {
      const std::lock_guard lock(commits.mutex_);
      ++commits.count_;
    }
    commits.changed_.notify_all();
    return SQLITE_OK;
  }

  std::vector<sqlite3*> handles_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Every upload test runs twice: with the cursors written through the filter's own
// connection, and through a second connection on its own thread, as the cycle does.
class UploadTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  UploadContext context_{"0.1.0", "0.1.0", AgentSource::Claude};
  BatchIdGenerator ids_{"desktop", 1000};
  Orchestrator orchestrator_{OrchestratorState::Syncing};
  std::optional<CursorStore> writer_ =
      GetParam() ? std::optional<CursorStore>(test_support::open_store(db_path(), "org-a")) : std::nullopt;

  CursorStore* writer() { return writer_ ? &*writer_ : nullptr; }
  cursor::Result<UploadSummary> run(ScriptedClient& client, const std::vector<SyncUnit>& units,
                                    UploadLimits limits = {}) {
    return upload_units(client, store_, orchestrator_, context_, units, ids_, limits, nullptr, writer());
  }
  cursor::Result<UploadSummary> run(ScriptedClient& client, UnitFeed& feed, UploadLimits limits) {
    return upload_feed(client, store_, orchestrator_, context_, feed, ids_, limits, nullptr, writer());
  }
  std::int64_t file_cursor_rows() {
    return query_int(store_.connection(), "SELECT COUNT(*) FROM file_cursors");
  }
  std::int64_t fact_cursor_rows() {
    return query_int(store_.connection(), "SELECT COUNT(*) FROM fact_cursors");
  }
};

TEST_P(UploadTest, EmptyUnitListPostsNothingAndSucceeds) {
  ScriptedClient client([](int, const IngestEnvelope&, const CancelToken*) { return accepted(); });
  auto summary = run(client, {});
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(client.batch_ids().empty());
  EXPECT_EQ(summary->advanced, 0u);
  EXPECT_EQ(summary->failed, 0u);
  EXPECT_FALSE(summary->halted);
  EXPECT_EQ(orchestrator_.state(), OrchestratorState::Idle);
}

TEST_P(UploadTest, ElevenUnitsMakeTwoBatchesBothInFlightAtOnce) {
  std::vector<SyncUnit> units;
  for (int i = 0; i < 11; ++i) units.push_back(unit("/t/" + std::to_string(i)));
  // Neither upload answers until both have started.
  ScriptedClient* self = nullptr;
  ScriptedClient client([&](int, const IngestEnvelope&, const CancelToken*) {
    self->await_calls(2);
    return accepted();
  });
  self = &client;
  auto summary = run(client, units);
  ASSERT_TRUE(summary.ok());
  // Both run at once, so they reach the service in either order.
  auto ids = client.batch_ids();
  auto counts = client.message_counts();
  if (ids.size() == 2 && ids[0] > ids[1]) {
    std::swap(ids[0], ids[1]);
    std::swap(counts[0], counts[1]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"desktop-1001", "desktop-1002"}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{10, 1}));
  EXPECT_EQ(summary->advanced, 11u);
  EXPECT_EQ(file_cursor_rows(), 11);
  EXPECT_EQ(fact_cursor_rows(), 11);
  EXPECT_TRUE(summary->closing_actions.empty());
  // Ids go on from the same generator for the next source.
  EXPECT_EQ(ids_(), "desktop-1003");
}

TEST_P(UploadTest, ByteBudgetIsInclusiveAndAFirstUnitIsAlwaysTaken) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> batches;
  };
  const Case cases[] = {
      {{100'000, 100'000, 70'000}, {2, 1}},
      {{300'000, 1'000}, {1, 1}},
      {{200'000, 62'144}, {2}},  // exactly the remaining budget still joins
      {{200'000, 62'145}, {1, 1}},
  };
  int case_number = 0;
  for (const auto& c : cases) {
    // Fresh paths per case: facts stored by an earlier case would be filtered out.
    ++case_number;
    std::vector<SyncUnit> units;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      units.push_back(
          unit_of_size("/b/" + std::to_string(case_number) + "/" + std::to_string(i), c.sizes[i]));
      ASSERT_EQ(serialized_facts_bytes(collector_parser::assemble::session_facts(
                    AgentSource::Claude, units.back().records, units.back().context)),
                c.sizes[i]);
    }
    ScriptedClient client([](int, const IngestEnvelope&, const CancelToken*) { return accepted(); });
    ASSERT_TRUE(run(client, units, UploadLimits{10, 262'144, 1}).ok());
    EXPECT_EQ(client.message_counts(), c.batches) << "case " << case_number;
    // A batch counts its units' JSON, which is never less than its merged facts write.
    const auto sizes = client.json_sizes();
    ASSERT_EQ(sizes.size(), c.batches.size());
    std::size_t next = 0;
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      std::size_t units_bytes = 0;
      for (std::size_t u = 0; u < c.batches[b]; ++u) units_bytes += c.sizes[next++];
      EXPECT_EQ(sizes[b].first, units_bytes) << "case " << case_number << " batch " << b;
      EXPECT_LE(sizes[b].second, sizes[b].first) << "case " << case_number << " batch " << b;
    }
  }
}

TEST_P(UploadTest, AlreadySentUnitStillPostsAndAdvances) {
  const std::vector<SyncUnit> units = {unit("/same")};
  ScriptedClient first([](int, const IngestEnvelope&, const CancelToken*) { return accepted(); });
  ASSERT_TRUE(run(first, units).ok());
  ScriptedClient again([](int, const IngestEnvelope&, const CancelToken*) { return accepted(); });
  auto summary = run(again, units);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(again.message_counts(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(summary->advanced, 1u);
}

TEST_P(UploadTest, FactCursorsAreWrittenBeforeUnitCursors) {
  exec_sql(store_.connection(),
           "CREATE TABLE write_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT);"
           "CREATE TRIGGER log_fact AFTER INSERT ON fact_cursors BEGIN "
           "INSERT INTO write_log (what) VALUES ('fact'); END;"
           "CREATE TRIGGER log_file AFTER INSERT ON file_cursors BEGIN "
           "INSERT INTO write_log (what) VALUES ('file:' || NEW.file_path); END;");
  ScriptedClient client([](int, const IngestEnvelope&, const CancelToken*) { return accepted(); });
  auto summary = run(client, {unit("/a"), unit("/b"), unit("/c")});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->advanced, 3u);
  auto stmt = store_.connection().prepare(
      "SELECT group_concat(what, ' ') FROM (SELECT what FROM write_log ORDER BY seq)");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->step().ok());
  EXPECT_EQ(stmt->column_text(0).value(), "fact fact fact file:/a file:/b file:/c");
}

TEST_P(UploadTest, HaltingReplyAbandonsTheOtherUpload) {
  std::vector<SyncUnit> units;
  for (int i = 0; i < 15; ++i) units.push_back(unit("/h/" + std::to_string(i)));
  ScriptedClient* self = nullptr;
  ScriptedClient client([&](int, const IngestEnvelope& envelope, const CancelToken* cancel) -> Outcome {
    // The first ten units' batch hangs; the other one's answer halts the stage.
    if (session_of(envelope) == "s-/h/0") return hang_until_cancelled(cancel);
    self->await_calls(2);
    return IngestError::unauthorized("revoked");
  });
  self = &client;
  auto summary = run(client, units);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->failed, 5u);  // only the rejected second batch
  EXPECT_EQ(summary->advanced, 0u);
  EXPECT_TRUE(summary->halted);
  ASSERT_TRUE(summary->first_error.has_value());
  EXPECT_EQ(summary->first_error->kind(), IngestErrorKind::Unauthorized);
  EXPECT_EQ(summary->closing_actions, (std::vector<OrchestratorAction>{OrchestratorAction::StopScheduling}));
  EXPECT_EQ(orchestrator_.state(), OrchestratorState::Failed);
  EXPECT_EQ(file_cursor_rows(), 0);
  EXPECT_EQ(client.batch_ids().size(), 2u);
}

// While both places are taken the third batch is built and its request prepared; it is
// posted the moment a place frees, and the two places stay the only ones.
TEST_P(UploadTest, TheNextBatchIsPreparedWhileBothPlacesAreTaken) {
  std::vector<SyncUnit> units;
  for (int i = 0; i < 4; ++i) units.push_back(unit("/r/" + std::to_string(i)));
  ScriptedClient* self = nullptr;
  std::atomic<int> answering{0};
  std::atomic<int> most_answering{0};
  ScriptedClient client([&](int, const IngestEnvelope& envelope, const CancelToken*) -> Outcome {
    const int now = ++answering;
    int most = most_answering.load();
    while (now > most && !most_answering.compare_exchange_weak(most, now)) {
    }
    // The first two answer only once the third is ready behind them.
    const std::string session = session_of(envelope);
    const bool first_two = session == "s-/r/0" || session == "s-/r/1";
    const bool ready_behind = !first_two || self->await_prepared("s-/r/2");
    --answering;
    if (!ready_behind) return IngestError(IngestErrorKind::EnqueueFailed);
    return accepted();
  });
  self = &client;
  auto summary = run(client, units, UploadLimits{1, 262'144, 2});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->failed, 0u);
  EXPECT_EQ(summary->advanced, 4u);
  EXPECT_EQ(client.batch_ids().size(), 4u);
  EXPECT_LE(most_answering.load(), 2);
  EXPECT_EQ(file_cursor_rows(), 4);
}

// A halting reply while the next batch waits ready: that batch is never posted, its units
// keep their cursors, and its id stays unused.
TEST_P(UploadTest, HaltingReplyWhileABatchIsReadyDropsItUnsent) {
  const IngestError halting[] = {IngestError::unauthorized("revoked"),
                                 IngestError::upgrade_required({"too old", "0.2.0", "0.2.0"}),
                                 IngestError(IngestErrorKind::RateLimited)};
  int case_number = 0;
  for (const IngestError& error : halting) {
    ++case_number;
    std::vector<SyncUnit> units;
    for (int i = 0; i < 5; ++i) {
      units.push_back(unit("/halt/" + std::to_string(case_number) + "/" + std::to_string(i)));
    }
    BatchIdGenerator ids{"desktop", 1000};
    Orchestrator orchestrator{OrchestratorState::Syncing};
    ScriptedClient* self = nullptr;
    const std::string prefix = "s-/halt/" + std::to_string(case_number) + "/";
    ScriptedClient client([&](int, const IngestEnvelope& envelope, const CancelToken* cancel) -> Outcome {
      // The first batch hangs; the second answers once the third, of the last unit, is ready.
      if (session_of(envelope) == prefix + "0") return hang_until_cancelled(cancel);
      if (!self->await_prepared(prefix + "4")) return accepted();
      return error;
    });
    self = &client;
    auto summary = upload_units(client, store_, orchestrator, context_, units, ids,
                                UploadLimits{2, 262'144, 2}, nullptr, writer());
    ASSERT_TRUE(summary.ok());
    EXPECT_TRUE(client.was_prepared("desktop-1003")) << case_number;
    auto posted = client.batch_ids();
    std::sort(posted.begin(), posted.end());
    EXPECT_EQ(posted, (std::vector<std::string>{"desktop-1001", "desktop-1002"})) << case_number;
    EXPECT_EQ(summary->failed, 2u) << case_number;  // the batch that got the reply
    EXPECT_EQ(summary->advanced, 0u);
    EXPECT_TRUE(summary->halted);
    ASSERT_TRUE(summary->first_error.has_value());
    EXPECT_EQ(summary->first_error->kind(), error.kind());
    EXPECT_EQ(orchestrator.state(), OrchestratorState::Failed);
    EXPECT_EQ(file_cursor_rows(), 0) << case_number;
    EXPECT_EQ(fact_cursor_rows(), 0) << case_number;
    EXPECT_EQ(ids(), "desktop-1004") << case_number;
  }
}

TEST_P(UploadTest, CancelWhileABatchIsReadyDropsItUnsent) {
  std::vector<SyncUnit> units;
  for (int i = 0; i < 5; ++i) units.push_back(unit("/cr/" + std::to_string(i)));
  CancelToken cancel;
  ScriptedClient* self = nullptr;
  ScriptedClient client([&](int call, const IngestEnvelope&, const CancelToken* token) -> Outcome {
    // With both places taken, once the third batch, of the last unit, is ready.
    if (call == 1) {
      self->await_prepared("s-/cr/4");
      cancel.cancel();
    }
    return hang_until_cancelled(token);
  });
  self = &client;
  auto summary = upload_units(client, store_, orchestrator_, context_, units, ids_,
                              UploadLimits{2, 262'144, 2}, &cancel, writer());
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(client.was_prepared("desktop-1003"));
  EXPECT_EQ(client.batch_ids().size(), 2u);
  EXPECT_TRUE(summary->halted);
  EXPECT_EQ(summary->advanced, 0u);
  EXPECT_EQ(orchestrator_.state(), OrchestratorState::Failed);
  EXPECT_EQ(file_cursor_rows(), 0);
  EXPECT_EQ(ids_(), "desktop-1004");
}

// A unit that shares a fact with a batch still out is not built ahead: the batch it goes
// into is built once that batch is accepted, and so leaves the fact out, as it would have
// had it been built only then.
TEST_P(UploadTest, AUnitSharingAFactWithABatchStillOutWaitsForItsAnswer) {
  const std::vector<SyncUnit> units = {unit_with_message("/o/1", "shared", "m1"),
                                       unit_with_message("/o/2", "other", "m2"),
                                       unit_with_message("/o/3", "shared", "m1")};
  WatchedFeed feed(units);
  ScriptedClient* self = nullptr;
  ScriptedClient client([&](int, const IngestEnvelope& envelope, const CancelToken*) -> Outcome {
    const std::string session = session_of(envelope);
    // The first answer comes once the stage has taken the third unit, which it does
    // ahead, with both batches out; the second only once the third batch is out.
    if (session == "shared") {
      feed.await_taken(3);
    } else if (session == "other") {
      self->await_calls(3);
    }
    return accepted();
  });
  self = &client;
  auto summary = run(client, feed, UploadLimits{1, 262'144, 2});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->advanced, 3u);
  EXPECT_EQ(client.sent_by_id(), (std::vector<std::pair<std::string, std::size_t>>{
                                     {"desktop-1001", 1}, {"desktop-1002", 1}, {"desktop-1003", 0}}));
}

// The same when the other batch's answer comes first: the place it frees stays empty
// until the batch holding the shared fact is accepted, and both places are filled then.
TEST_P(UploadTest, AUnitSharingAFactWaitsEvenWhenAnotherPlaceIsFreedFirst) {
  const std::vector<SyncUnit> units = {
      unit_with_message("/p/1", "shared", "m1"), unit_with_message("/p/2", "other", "m2"),
      unit_with_message("/p/3", "shared", "m1"), unit_with_message("/p/4", "third", "m3"),
      unit_with_message("/p/5", "fourth", "m4")};
  Commits commits({&store_, writer()});
  std::atomic<bool> both_out_again = false;
  ScriptedClient* self = nullptr;
  ScriptedClient client([&](int, const IngestEnvelope& envelope, const CancelToken*) -> Outcome {
    const std::string session = session_of(envelope);
    if (session == "shared") {
      // The shared fact's batch answers once the other one's cursors are committed: the
      // stage has taken that answer, and filled what it could, with this batch still out.
      commits.await(1);
    } else if (session.empty()) {
      // The batch of /p/3, its fact delivered with the first: both places are filled.
      both_out_again = self->await_calls(4);
    }
    return accepted();
  });
  self = &client;
  auto summary = run(client, units, UploadLimits{1, 262'144, 2});
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(both_out_again);
  EXPECT_EQ(summary->advanced, 5u);
  EXPECT_EQ(client.sent_by_id(), (std::vector<std::pair<std::string, std::size_t>>{{"desktop-1001", 1},
                                                                                   {"desktop-1002", 1},
                                                                                   {"desktop-1003", 0},
                                                                                   {"desktop-1004", 1},
                                                                                   {"desktop-1005", 1}}));
  EXPECT_EQ(fact_cursor_rows(), 4);
}

// A unit whose fact an earlier batch of the cycle already delivered sends nothing again,
// whether that batch's cursors are committed, still being written, or committed after
// the filter's snapshot of the store was taken.
TEST_P(UploadTest, AFactDeliveredEarlierInTheCycleIsNotSentAgain) {
  std::vector<SyncUnit> units;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i) {
      const std::string n = std::to_string(i);
      units.push_back(unit_with_message("/d/" + std::to_string(round) + "/" + n, "s-" + n, "m-" + n));
    }
  }
  ScriptedClient client([](int, const IngestEnvelope&, const CancelToken*) { return accepted(); });
  auto summary = run(client, units, UploadLimits{1, 262'144, 2});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->advanced, units.size());
  const auto counts = client.message_counts();
  ASSERT_EQ(counts.size(), units.size());
  std::size_t messages = 0;
  for (const std::size_t count : counts) messages += count;
  EXPECT_EQ(messages, 12u);
  EXPECT_EQ(fact_cursor_rows(), 12);
}

// Against a real loopback service that takes a while over every answer: both places are
// used (the first answer waits for the second request), and never more.
TEST_P(UploadTest, NeverMoreThanTwoRequestsAtTheService) {
  vantrel_test::IngestServer server(vantrel_test::IngestServer::Options{true, std::chrono::milliseconds(20)});
  const std::string body = R"({"sessions":1,"skipped_conflict":0})";
  server.script({{202, body, /*hold=*/true}, {202, body}});
  collector_api_client::client::CollectorApiClientConfig config;
  config.ingest_url = server.url();
  config.collector_secret = "secret";
  config.max_retries = 0;
  auto client = collector_api_client::client::CollectorApiClient::create(config);
  ASSERT_TRUE(client.ok());
  std::vector<SyncUnit> units;
  for (int i = 0; i < 24; ++i) units.push_back(unit("/svc/" + std::to_string(i)));
  std::thread release([&] {
    EXPECT_TRUE(server.wait_for_requests(2, kPatience)) << "the second place was never used";
    server.release();
  });
  auto summary = upload_units(*client, store_, orchestrator_, context_, units, ids_,
                              UploadLimits{2, 262'144, 2}, nullptr, writer());
  release.join();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->advanced, 24u);
  EXPECT_EQ(server.requests().size(), 12u);
  EXPECT_EQ(server.max_concurrent(), 2u);
  EXPECT_EQ(file_cursor_rows(), 24);
}

TEST_P(UploadTest, NonHaltingErrorIsCountedAndTheStageGoesOn) {
  std::vector<SyncUnit> units;
  for (int i = 0; i < 11; ++i) units.push_back(unit("/n/" + std::to_string(i)));
  ScriptedClient client([](int call, const IngestEnvelope&, const CancelToken*) -> Outcome {
    if (call == 0) return IngestError(IngestErrorKind::EnqueueFailed);
    return accepted();
  });
  auto summary = run(client, units, UploadLimits{10, 262'144, 1});
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->failed, 10u);
  EXPECT_EQ(summary->advanced, 1u);
  EXPECT_FALSE(summary->halted);
  ASSERT_TRUE(summary->first_error.has_value());
  EXPECT_EQ(summary->first_error->kind(), IngestErrorKind::EnqueueFailed);
  EXPECT_EQ(orchestrator_.state(), OrchestratorState::Failed);
  EXPECT_EQ(file_cursor_rows(), 1);
}

TEST_P(UploadTest, UnitCursorWriteFailureKeepsTheFactCursors) {
  exec_sql(
      store_.connection(),
      "CREATE TRIGGER refuse_file BEFORE INSERT ON file_cursors BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ScriptedClient client([](int, const IngestEnvelope&, const CancelToken*) { return accepted(); });
  auto summary = run(client, {unit("/x"), unit("/y")});
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error().text(), "cursor store sqlite error");
  EXPECT_EQ(fact_cursor_rows(), 2);
  EXPECT_EQ(file_cursor_rows(), 0);
  EXPECT_EQ(orchestrator_.state(), OrchestratorState::Failed);
}

TEST_P(UploadTest, CancelledBeforeStartBuildsNothing) {
  ScriptedClient client([](int, const IngestEnvelope&, const CancelToken*) { return accepted(); });
  CancelToken cancel;
  cancel.cancel();
  auto summary = upload_units(client, store_, orchestrator_, context_, std::vector<SyncUnit>{unit("/c")},
                              ids_, {}, &cancel, writer());
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(summary->halted);
  EXPECT_TRUE(client.batch_ids().empty());
  EXPECT_EQ(ids_(), "desktop-1001");  // no id was taken
}

TEST(SyncCycle, MergeAndMeasure) {
  EXPECT_EQ(serialized_facts_bytes(SessionFacts{}), 99u);
  SessionFacts target;
  target.messages.resize(1);
  SessionFacts source;
  source.messages.resize(2);
  source.file_events.resize(1);
  merge_facts(target, std::move(source));
  EXPECT_EQ(target.messages.size(), 3u);
  EXPECT_EQ(target.file_events.size(), 1u);
  EXPECT_TRUE(source.messages.empty());
  EXPECT_TRUE(source.file_events.empty());
}

TEST_P(UploadTest, ComposerCursorAdvances) {
  UnitCursor composer{cursor::ComposerCursor{"comp-1", 7, 1700}};
  ASSERT_TRUE(composer.advance(store_, AgentSource::Cursor).ok());
  auto stored = store_.get_composer(AgentSource::Cursor, "comp-1");
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->bubble_count, 7);
  EXPECT_EQ((*stored)->max_created_at, 1700);
  UnitCursor file{cursor::FileCursor{"/f", 12.25, 99, "sha256:h"}};
  ASSERT_TRUE(file.advance(store_, AgentSource::Codex).ok());
  auto got = store_.get(AgentSource::Codex, "/f");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, (cursor::FileCursor{"/f", 12.25, 99, "sha256:h"}));
}

INSTANTIATE_TEST_SUITE_P(Writers, UploadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SeparateWriter" : "OneConnection";
                         });

// The accepted batches' cursors cannot be committed while another connection holds the
// write lock, so every later batch is built before any of them is stored: what the
// filter drops it can only know from the writes still waiting.
TEST_F(StoreTest, BatchesBuiltWhileEarlierCursorsAreUnwrittenFilterAsIfTheyWereStored) {
  CursorStore writer = test_support::open_store(db_path(), "org-a");
  CursorStore blocker = test_support::open_store(db_path(), "org-a");
  exec_sql(blocker.connection(), "BEGIN IMMEDIATE");

  const std::vector<SyncUnit> units = {unit_with_message("/w/1", "shared", "m1"),
                                       unit_with_message("/w/2", "other", "m2"),
                                       unit_with_message("/w/3", "shared", "m1"),  // the fact of /w/1 again
                                       unit_with_message("/w/4", "other", "m3")};
  std::mutex mutex;
  std::condition_variable all_sent;
  std::size_t calls = 0;
  ScriptedClient client([&](int, const IngestEnvelope&, const CancelToken*) {
    {
      const std::lock_guard lock(mutex);
      ++calls;
    }
    all_sent.notify_all();
    return accepted();
  });
  std::thread release([&] {
    std::unique_lock lock(mutex);
    all_sent.wait(lock, [&] { return calls == units.size(); });
    lock.unlock();
    exec_sql(blocker.connection(), "COMMIT");
  });
  UploadContext context{"0.1.0", "0.1.0", AgentSource::Claude};
  BatchIdGenerator ids{"desktop", 1000};
  Orchestrator orchestrator{OrchestratorState::Syncing};
  auto summary = upload_units(client, store_, orchestrator, context, units, ids, UploadLimits{1, 262'144, 1},
                              nullptr, &writer);
  release.join();
  ASSERT_TRUE(summary.ok()) << summary.error().debug();
  EXPECT_EQ(summary->advanced, 4u);
  // Batch ids follow the build order; the repeated fact is not sent again.
  EXPECT_EQ(client.sent_by_id(),
            (std::vector<std::pair<std::string, std::size_t>>{
                {"desktop-1001", 1}, {"desktop-1002", 1}, {"desktop-1003", 0}, {"desktop-1004", 1}}));
  EXPECT_EQ(query_int(store_.connection(), "SELECT COUNT(*) FROM file_cursors"), 4);
  EXPECT_EQ(query_int(store_.connection(), "SELECT COUNT(*) FROM fact_cursors"), 3);
}

// A fact whose identity recurs in a later unit, accepted while the earlier batch's
// cursors wait for their writes: once those are written and that batch is gone, the
// units after it are still filtered against the later content (and nothing reads the
// gone batch's text, which the sanitized run would report).
TEST_F(StoreTest, AnIdentityAcceptedAgainBeforeTheEarlierWriteOutlivesTheEarlierBatch) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"same content", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"other content", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"other content, the other way round", "2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = std::string("recurring ") + c.name;
    CursorStore writer = test_support::open_store(db_path(), "org-a");
    CursorStore blocker = test_support::open_store(db_path(), "org-a");
    exec_sql(blocker.connection(), "BEGIN IMMEDIATE");

    const std::vector<SyncUnit> units = {unit_with_message("/r/1/" + session, session, "m1", c.first),
                                         unit_with_message("/r/2/" + session, session, "m1", c.second),
                                         unit_with_message("/r/3/" + session, session, "m1", c.second),
                                         unit_with_message("/r/4/" + session, session, "m1", c.second),
                                         unit_with_message("/r/5/" + session, session, "m1", c.second)};
    // The second answer (one place: the posts come in the order the batches are built)
    // lets the writes through and comes once the first batch's are committed, so the
    // stage drops that batch while the second one's are still due.
    Commits commits({&writer});
    ScriptedClient client([&](int call, const IngestEnvelope&, const CancelToken*) {
      if (call == 1) {
        exec_sql(blocker.connection(), "COMMIT");
        commits.await(1);
      }
      return accepted();
    });
    UploadContext context{"0.1.0", "0.1.0", AgentSource::Claude};
    BatchIdGenerator ids{"desktop", 1000};
    Orchestrator orchestrator{OrchestratorState::Syncing};
    auto summary = upload_units(client, store_, orchestrator, context, units, ids,
                                UploadLimits{1, 262'144, 1}, nullptr, &writer);
    ASSERT_TRUE(summary.ok()) << summary.error().debug();
    EXPECT_EQ(summary->advanced, units.size());
    const std::size_t second = c.first == c.second ? 0 : 1;
    EXPECT_EQ(client.message_counts(), (std::vector<std::size_t>{1, second, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace collector_sync::sync_cycle
