/*
 * Tests how CursorStore decides which facts of a session unit are still unsent. The builders make
 * a minimal fact of each category, and identity_of wraps one of them in a SessionFacts unit to
 * read the identity filter_unsent_facts assigns. Identities are length-prefixed part lists with
 * per-category fallbacks, and hashes are sha256 of to_json. The filter itself never writes:
 * advance_facts records cursors, and only then do matching facts drop out. PendingFactCursors lets
 * plan_filter treat cursors not yet committed as if they were stored. Category, source and
 * organisation all keep a stored row from suppressing another fact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/hash.hpp"
#include "store_fixture.hpp"

namespace collector_sync::cursor {
namespace {

namespace facts = collector_contracts::facts;
namespace enums = collector_contracts::enums;
using collector_contracts::enums::AgentSource;
using test_support::exec_sql;
using test_support::open_store;
using test_support::StoreTest;

// Model and event time are fixed, so only session, id and turn vary between the facts a test
// builds.
facts::AgentMessageFact message(std::string session, std::optional<std::string> id, std::int64_t turn = 0) {
  facts::AgentMessageFact f;
  f.vendor_session_id = std::move(session);
  f.vendor_message_id = std::move(id);
  f.turn_index = turn;
  f.model = "m";
  f.event_at = 1700000000000;
  return f;
}

// Tool name is fixed; identity comes from the session, message id, tool use id and block index.
facts::AgentToolEventFact tool(std::string session, std::optional<std::string> message_id,
                               std::optional<std::string> tool_use_id, std::int64_t block) {
  facts::AgentToolEventFact f;
  f.vendor_session_id = std::move(session);
  f.vendor_message_id = std::move(message_id);
  f.tool_use_id = std::move(tool_use_id);
  f.source_block_index = block;
  f.tool_name = "Bash";
  return f;
}

facts::AgentFileEventFact file_event(std::string session, std::optional<std::string> message_id,
                                     std::string path, enums::FileOperation op, std::int64_t block) {
  facts::AgentFileEventFact f;
  f.vendor_session_id = std::move(session);
  f.vendor_message_id = std::move(message_id);
  f.normalized_repo_path = std::move(path);
  f.operation = op;
  f.source_block_index = block;
  return f;
}

// Without a snapshot id the identity falls back to the turn index.
facts::AgentCapabilitySnapshotFact snapshot(std::string session, std::optional<std::string> id,
                                            std::int64_t turn) {
  facts::AgentCapabilitySnapshotFact f;
  f.vendor_session_id = std::move(session);
  f.source_snapshot_id = std::move(id);
  f.stable_turn_index = turn;
  return f;
}

// The url is part of the identity even when an event id is present.
facts::AgentPullRequestLinkFact pr_link(std::string session, std::optional<std::string> id, std::int64_t turn,
                                        std::string url) {
  facts::AgentPullRequestLinkFact f;
  f.vendor_session_id = std::move(session);
  f.source_event_id = std::move(id);
  f.stable_turn_index = turn;
  f.url = std::move(url);
  return f;
}

// The identity the filter gives a unit holding this one fact.
template <typename Fact>
std::string identity_of(CursorStore& store, AgentSource source, Fact fact) {
  // if constexpr pushes the fact into the one vector of its category; any other Fact type leaves
  // the unit empty, so the size check fails and "" is returned.
  facts::SessionFacts unit;
  if constexpr (std::is_same_v<Fact, facts::AgentMessageFact>) unit.messages.push_back(std::move(fact));
  if constexpr (std::is_same_v<Fact, facts::AgentToolEventFact>) unit.tool_events.push_back(std::move(fact));
  if constexpr (std::is_same_v<Fact, facts::AgentFileEventFact>) unit.file_events.push_back(std::move(fact));
  if constexpr (std::is_same_v<Fact, facts::AgentCapabilitySnapshotFact>) {
    unit.capability_snapshots.push_back(std::move(fact));
  }
  if constexpr (std::is_same_v<Fact, facts::AgentPullRequestLinkFact>) {
    unit.pull_request_links.push_back(std::move(fact));
  }
  auto result = store.filter_unsent_facts(source, std::move(unit));
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result->fact_cursors.size(), 1u);
  // Falls back to "" so a failed size check does not index an empty vector.
  return result->fact_cursors.empty() ? "" : result->fact_cursors[0].fact_identity;
}

// Each part is its byte length, a colon and its bytes, joined by '|': "é" is two UTF-8 bytes, and
// "a|b" is read as three bytes, so separators inside a part stay unambiguous; no parts give "".
TEST(FactIdentity, PartsAreLengthPrefixedInBytes) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"claude", "s1", "m-7"}, "6:claude|2:s1|3:m-7"},
      {{"é"}, "2:é"},
      {{"a|b", "c:d", ""}, "3:a|b|3:c:d|0:"},
      {{}, ""},
  };
  for (const auto& [parts, want] : cases) EXPECT_EQ(fact_identity(parts), want);
}

TEST_F(StoreTest, IdentitiesOfEachCategory) {
  using enums::FileOperation;
  // Without a message id the turn stands in: "turn:4" is 6 bytes and "turn:-3" is 7.
  EXPECT_EQ(identity_of(store_, AgentSource::Claude, message("s1", std::nullopt, 4)),
            "6:claude|2:s1|6:turn:4");
  EXPECT_EQ(identity_of(store_, AgentSource::Claude, message("s1", "msg_1", 4)), "6:claude|2:s1|5:msg_1");
  // A present empty id is used as it is; only an absent one falls back.
  EXPECT_EQ(identity_of(store_, AgentSource::Claude, message("s1", "", 4)), "6:claude|2:s1|0:");
  EXPECT_EQ(identity_of(store_, AgentSource::Claude, message("s1", std::nullopt, -3)),
            "6:claude|2:s1|7:turn:-3");

  // A tool event without a use id falls back to block:<message id>:<block>; an absent message id
  // leaves it empty, giving "block::2", 8 bytes, against "block:m9:12", 11 bytes.
  EXPECT_EQ(identity_of(store_, AgentSource::Codex, tool("s1", std::nullopt, std::nullopt, 2)),
            "5:codex|2:s1|8:block::2");
  EXPECT_EQ(identity_of(store_, AgentSource::Codex, tool("s1", "m9", std::nullopt, 12)),
            "5:codex|2:s1|11:block:m9:12");
  EXPECT_EQ(identity_of(store_, AgentSource::Codex, tool("s1", "m9", "call_1", 12)), "5:codex|2:s1|6:call_1");

  // File events carry every part: session, message id (0: when absent), path, operation name and
  // block as decimal, -1 included.
  EXPECT_EQ(identity_of(store_, AgentSource::Cursor,
                        file_event("abc", std::nullopt, "src/a.md", FileOperation::Edit, 3)),
            "6:cursor|3:abc|0:|8:src/a.md|4:edit|1:3");
  EXPECT_EQ(identity_of(store_, AgentSource::Claude, file_event("s", "m1", "é", FileOperation::Delete, -1)),
            "6:claude|1:s|2:m1|2:é|6:delete|2:-1");

  EXPECT_EQ(identity_of(store_, AgentSource::Codex, snapshot("s1", std::nullopt, 7)),
            "5:codex|2:s1|6:turn:7");
  EXPECT_EQ(identity_of(store_, AgentSource::Codex, snapshot("s1", "snap", 7)), "5:codex|2:s1|4:snap");

  EXPECT_EQ(identity_of(store_, AgentSource::Claude, pr_link("s1", std::nullopt, 2, "https://h/o/r/pull/1")),
            "6:claude|2:s1|6:turn:2|20:https://h/o/r/pull/1");
  EXPECT_EQ(identity_of(store_, AgentSource::Claude, pr_link("s1", "ev", 2, "u")), "6:claude|2:s1|2:ev|1:u");
}

TEST_F(StoreTest, ContentHashIsSha256OfTheUploadBytes) {
  const auto fact = tool("s1", "m1", "t1", 0);
  facts::SessionFacts unit;
  unit.tool_events.push_back(fact);
  auto result = store_.filter_unsent_facts(AgentSource::Claude, unit);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->fact_cursors.size(), 1u);
  const auto& hash = result->fact_cursors[0].content_hash;
  EXPECT_EQ(hash, hash::sha256_hex_text(facts::to_json(fact)));
  // 71 = the 7 bytes of "sha256:" plus 64 lowercase hex digits.
  ASSERT_EQ(hash.size(), 71u);
  EXPECT_EQ(hash.substr(0, 7), "sha256:");
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

// Dropping the table shows an empty unit returns success without touching SQLite; the one-fact
// call afterwards proves the drop does make queries fail.
TEST_F(StoreTest, AUnitWithNoFactsMakesNoQuery) {
  // Any query would fail now.
  exec_sql(store_.connection(), "DROP TABLE fact_cursors");
  auto result = store_.filter_unsent_facts(AgentSource::Claude, {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->facts, facts::SessionFacts{});
  EXPECT_TRUE(result->fact_cursors.empty());

  facts::SessionFacts one;
  one.pull_request_links.push_back(pr_link("s", std::nullopt, 0, "u"));
  auto failed = store_.filter_unsent_facts(AgentSource::Claude, one);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), CursorStoreError::Kind::Sqlite);
}

TEST_F(StoreTest, FilterDropsOnlyFactsStoredWithTheSameContent) {
  facts::SessionFacts unit;
  unit.messages = {message("s1", "a"), message("s1", "b"), message("s1", "c")};
  unit.tool_events = {tool("s1", "a", "t1", 0), tool("s1", "a", "t2", 1)};
  unit.file_events = {file_event("s1", "a", "x.cc", enums::FileOperation::Read, 0)};
  unit.capability_snapshots = {snapshot("s1", std::nullopt, 0)};
  unit.pull_request_links = {pr_link("s1", std::nullopt, 0, "u")};

  // Everything is new at first: all kept, cursors in category then input order.
  auto first = store_.filter_unsent_facts(AgentSource::Claude, unit);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->facts, unit);
  std::vector<std::string_view> categories;
  for (const auto& c : first->fact_cursors) categories.push_back(c.category);
  EXPECT_EQ(categories,
            (std::vector<std::string_view>{kMessages, kMessages, kMessages, kToolEvents, kToolEvents,
                                           kFileEvents, kCapabilitySnapshots, kPullRequestLinks}));
  EXPECT_EQ(first->fact_cursors[1].fact_identity, "6:claude|2:s1|1:b");

  // Accepted: nothing passes any more; the store was not written by the filter.
  EXPECT_EQ(store_.count_rows(CountedTable::FactCursors).value(), 0);
  ASSERT_TRUE(store_.advance_facts(AgentSource::Claude, first->fact_cursors).ok());
  auto again = store_.filter_unsent_facts(AgentSource::Claude, unit);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->facts, facts::SessionFacts{});
  EXPECT_TRUE(again->fact_cursors.empty());

  // A changed field and a new fact pass, in input order; the changed fact's
  // cursor carries its new hash.
  auto changed = unit;
  // output_tokens changes c's JSON and so its hash, and inserting "new" at the front moves c to
  // index 3.
  changed.messages[2].output_tokens = 5;
  changed.messages.insert(changed.messages.begin(), message("s1", "new"));
  changed.tool_events[0].error_excerpt = "[REDACTED]";
  auto third = store_.filter_unsent_facts(AgentSource::Claude, changed);
  ASSERT_TRUE(third.ok());
  // Kept: "new" (unseen) and "c" (changed hash); "a" and "b" match their stored hashes and drop.
  EXPECT_EQ(third->facts.messages,
            (std::vector<facts::AgentMessageFact>{changed.messages[0], changed.messages[3]}));
  EXPECT_EQ(third->facts.tool_events, (std::vector<facts::AgentToolEventFact>{changed.tool_events[0]}));
  EXPECT_TRUE(third->facts.file_events.empty());
  // Three cursors: "new", "c" and tool t1; the unchanged file event, snapshot and link give none.
  ASSERT_EQ(third->fact_cursors.size(), 3u);
  EXPECT_EQ(third->fact_cursors[1], (FactCursor{kMessages, "6:claude|2:s1|1:c",
                                                hash::sha256_hex_text(facts::to_json(changed.messages[3]))}));
  EXPECT_NE(third->fact_cursors[1].content_hash, first->fact_cursors[2].content_hash);
}

// Cursors still being written stand in for the stored ones: a pending hash wins over
// the store's, of two pending lists the later wins, and a list leaves without taking a
// later list's hash with it.
TEST_F(StoreTest, PendingCursorsAreFilteredAsIfStored) {
  facts::SessionFacts unit;
  unit.messages = {message("s1", "a"), message("s1", "b"), message("s1", "c")};
  // prepare_facts computes identities and hashes without the store; keep_of runs plan_filter and
  // returns one keep flag per message in input order.
  const auto prepared = prepare_facts(AgentSource::Claude, unit);
  const auto keep_of = [&](const PendingFactCursors& pending) {
    auto plan = store_.plan_filter(AgentSource::Claude, prepared, pending);
    EXPECT_TRUE(plan.ok());
    return plan.ok() ? plan->keep : std::vector<bool>{};
  };
  const auto with_hash = [&](std::size_t i, std::string hash) {
    FactCursor cursor = prepared.cursors[i];
    cursor.content_hash = std::move(hash);
    return cursor;
  };
  // "a" is stored as it is now; "b" is stored with other content.
  ASSERT_TRUE(store_
                  .advance_facts(AgentSource::Claude,
                                 std::vector<FactCursor>{prepared.cursors[0], with_hash(1, "sha256:old")})
                  .ok());

  PendingFactCursors pending;
  // No pending cursors: "a" matches its stored hash, "b" differs from "sha256:old", "c" is not
  // stored.
  EXPECT_EQ(keep_of(pending), (std::vector<bool>{false, true, true}));

  // Pending: "a" about to change, "b" about to be stored as it is now.
  const std::vector<FactCursor> earlier = {with_hash(0, "sha256:newer"), prepared.cursors[1]};
  pending.add(earlier);
  // A pending hash wins over the stored one: "a" now differs, "b" now matches.
  EXPECT_EQ(keep_of(pending), (std::vector<bool>{true, false, true}));

  // A later list writes "b" again with other content, and "c" twice, its own content last.
  const std::vector<FactCursor> later = {with_hash(1, "sha256:later"), with_hash(2, "sha256:x"),
                                         prepared.cursors[2]};
  pending.add(later);
  // The later list's hash for "b" wins over the earlier list's; within one list "c" takes its last
  // entry, which matches.
  EXPECT_EQ(keep_of(pending), (std::vector<bool>{true, true, false}));

  // The earlier list is committed and leaves: "a" falls back to the store (now as the
  // earlier list wrote it), "b" and "c" keep the later list's hashes.
  ASSERT_TRUE(store_.advance_facts(AgentSource::Claude, earlier).ok());
  pending.remove(earlier);
  // Once the earlier list is committed, "a" is stored as "sha256:newer" and still differs; "b" and
  // "c" keep the later list's hashes.
  EXPECT_EQ(keep_of(pending), (std::vector<bool>{true, true, false}));
  pending.remove(later);
  // With nothing pending, "b" matches what the earlier list stored, and "c" was never stored.
  EXPECT_EQ(keep_of(pending), (std::vector<bool>{true, false, true}));
}

// An identity that a later list writes again outlives the earlier list: once that list
// leaves and its text is gone, the entry still finds the later list's hash.
TEST(PendingFactCursors, AnIdentityWrittenAgainKeepsNoViewOfTheListThatLeft) {
  const std::string identity = "6:claude|2:s1|1:a";
  auto earlier = std::make_unique<std::vector<FactCursor>>(
      std::vector<FactCursor>{{kMessages, identity, "sha256:earlier"}});
  const std::vector<FactCursor> later = {{kMessages, identity, "sha256:later"}};
  PendingFactCursors pending;
  pending.add(*earlier);
  pending.add(later);
  // Overwriting the removed list's identity bytes and then freeing it checks that the remaining
  // entry reads no text from that list.
  pending.remove(*earlier);
  // What a freed list's bytes may become.
  for (auto& cursor : *earlier) std::fill(cursor.fact_identity.begin(), cursor.fact_identity.end(), '#');
  earlier.reset();

  const std::string* hash = pending.hash(kMessages, identity);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(*hash, "sha256:later");
  // holds_session matches by the identity's session prefix, "6:claude|2:s1|".
  EXPECT_TRUE(pending.holds_session(kMessages, "6:claude|2:s1|"));
  pending.remove(later);
  // After the last list holding the identity leaves, no hash remains.
  EXPECT_EQ(pending.hash(kMessages, identity), nullptr);
}

TEST_F(StoreTest, AStoredFactOfAnotherSourceOrganisationOrCategoryDoesNotSuppress) {
  facts::SessionFacts unit;
  unit.messages = {message("s1", "m1")};
  auto stored = store_.filter_unsent_facts(AgentSource::Codex, unit);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(store_.advance_facts(AgentSource::Codex, stored->fact_cursors).ok());

  // Same parts, another source: another identity and another key.
  auto claude = store_.filter_unsent_facts(AgentSource::Claude, unit);
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ(claude->facts.messages.size(), 1u);

  // Same source, another organisation in the same file.
  auto other_org = open_store(db_path(), "org-b");
  auto other = other_org.filter_unsent_facts(AgentSource::Codex, unit);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->facts.messages.size(), 1u);

  // A row of category "messages" whose identity text and hash equal a tool event's.
  facts::SessionFacts tools;
  // A tool use id of "m1" with no message id yields "5:codex|2:s1|2:m1", the same text as message
  // m1's identity.
  tools.tool_events = {tool("s1", std::nullopt, "m1", 0)};
  auto tool_pass = store_.filter_unsent_facts(AgentSource::Codex, tools);
  ASSERT_TRUE(tool_pass.ok());
  ASSERT_EQ(tool_pass->fact_cursors.size(), 1u);
  const auto& tc = tool_pass->fact_cursors[0];
  EXPECT_EQ(tc.fact_identity, stored->fact_cursors[0].fact_identity);
  // Stores a messages row with exactly the tool cursor's identity and hash; the tool event still
  // passing shows the category is part of the lookup.
  ASSERT_TRUE(store_
                  .advance_facts(AgentSource::Codex,
                                 std::vector<FactCursor>{{kMessages, tc.fact_identity, tc.content_hash}})
                  .ok());
  auto still = store_.filter_unsent_facts(AgentSource::Codex, tools);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->facts.tool_events.size(), 1u);
}

TEST_F(StoreTest, RepeatedFactsEachGetACursor) {
  facts::SessionFacts unit;
  unit.file_events = {file_event("s", "m", "a", enums::FileOperation::Write, 1),
                      file_event("s", "m", "a", enums::FileOperation::Write, 1)};
  // Identical facts in one unit are not merged: both are kept and each gets an equal cursor.
  auto result = store_.filter_unsent_facts(AgentSource::Cursor, unit);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->facts.file_events.size(), 2u);
  ASSERT_EQ(result->fact_cursors.size(), 2u);
  EXPECT_EQ(result->fact_cursors[0], result->fact_cursors[1]);
}

}  // namespace
}  // namespace collector_sync::cursor
