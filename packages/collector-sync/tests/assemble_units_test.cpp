#include "collector_sync/assemble_units.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "collector_parser/assemble.hpp"
#include "test_support.hpp"
#include "vantrel_test/deadline.hpp"

namespace collector_sync::assemble_units {
namespace {

namespace json = collector_contracts::json;
using collector_contracts::enums::AgentSource;
using collector_parser::SessionContext;
using collector_parser::SessionFields;
using git::GitMetadata;
using test_support::make_repo;
using test_support::sh;
using test_support::TempDir;
using test_support::write_file;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadTranscript, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t records;
  };
  const Case cases[] = {
      {"plain line feeds", "{\"a\":1}\n{\"b\":2}\n", 2},
      {"windows line ends", "{\"a\":1}\r\n{\"b\":2}\r\n", 2},
      {"last line without a line feed", "{\"a\":1}\n{\"b\":2}", 2},
      {"blank and unicode-blank lines", "\n   \n\t\r\n\xe3\x80\x80\n{}\n", 1},
      {"blanks around one value", "   {\"a\":1}   \n", 1},
      {"a value followed by a word", "{} word\n", 0},
      {"scalars and arrays are records", "1\n\"s\"\n[1,2]\nnull\n", 4},
      {"a line that is not JSON", "{\"a\":\n{}\n", 1},
      {"a line that is not UTF-8", "{\"a\":\"\xff\"}\n{\"b\":\"\xc3\xa9\"}\n", 1},
      {"nesting of 128 is read", nested_arrays(128) + "\n", 1},
      {"nesting of 129 is skipped", nested_arrays(129) + "\n" + nested_arrays(5), 1},
      {"empty text", "", 0},
      {"an integer beyond the range of a double",
       "{\"message\":{\"usage\":{\"input_tokens\":" + std::string(400, '9') + "}}}\n", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_transcript(c.text).size(), c.records) << c.name;
  }
  const auto crlf = read_transcript("{\"a\":\"x\"}\r\n");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(json::text(json::get(crlf[0], "a")), "x");
}

TEST(BuildSessionContext, FieldRules) {
  SessionFields fields{1000, "s-1", "agent-7", "/work/app///", "transcript-branch"};
  struct Case {
    const char* name;
    SessionFields fields;
    std::string path;
    std::optional<GitMetadata> git;
    SessionContext expected;
  };
  SessionFields no_cwd = fields;
  no_cwd.cwd.reset();
  SessionFields root_cwd = fields;
  root_cwd.cwd = "/";
  const Case cases[] = {
      {"main transcript outside a repository",
       fields,
       "/p/s.jsonl",
       std::nullopt,
       {1000, "s-1", "", "", "app", "transcript-branch", "head", "", 0}},
      {"subagent transcript in a repository",
       fields,
       "/p/subagents/a.jsonl",
       GitMetadata{"C:\\src\\repo", "git@Host:t/r.git", "git-branch"},
       {1000, "s-1", "agent-7", "host/t/r", "repo", "git-branch", "head", "C:\\src\\repo", 1}},
      {"detached head keeps the transcript's branch",
       fields,
       "/p/s.jsonl",
       GitMetadata{"/top/r", std::nullopt, std::nullopt},
       {1000, "s-1", "", "", "r", "transcript-branch", "head", "/top/r", 0}},
      {"transcript facts without a top level",
       no_cwd,
       "/p/s.jsonl",
       GitMetadata{"", "https://h/t/r", std::nullopt},
       {1000, "s-1", "", "h/t/r", "", "transcript-branch", "head", "", 0}},
      {"root working directory",
       root_cwd,
       "/p/s.jsonl",
       std::nullopt,
       {1000, "s-1", "", "", "", "transcript-branch", "head", "", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_session_context(c.fields, c.path, c.git, "head"), c.expected) << c.name;
  }
}

class AssembleSyncUnit : public ::testing::Test {
 protected:
  discovery::DiscoveredFile file(const std::string& rel, std::string_view text) {
    const auto path = dir_.path() / rel;
    write_file(path, text);
    return discovery::DiscoveredFile{path.string(), 1234.5, text.size()};
  }
  TempDir dir_;
  git::GitRemoteCache cache_;
};

TEST_F(AssembleSyncUnit, ClaudeSessionInARepositorySubdirectory) {
  const auto repo = dir_.path() / "repo";
  make_repo(repo);
  sh(repo, "git remote add origin 'https://u:tok@Host-A/Team/App.git' && git checkout -qb live");
  std::filesystem::create_directories(repo / "pkg");
  const std::string text = "{\"sessionId\":\"s\",\"cwd\":\"" + (repo / "pkg").string() +
                           "\",\"gitBranch\":\"stale\",\"timestamp\":\"2025-01-02T00:00:00Z\"}\n";
  const auto f = file("projects/p/s.jsonl", text);
  auto unit = assemble_sync_unit(f, AgentSource::Claude, cache_);
  ASSERT_TRUE(unit.ok()) << unit.error().chain_text();
  EXPECT_EQ(unit->records.size(), 1u);
  EXPECT_EQ(unit->context, (SessionContext{1735776000000, "s", "", "host-a/Team/App", "repo", "live", "",
                                           repo.string(), 0}));
  EXPECT_EQ(unit->cursor.value, (sync_cycle::UnitCursor{sync_cycle::UnitCursor::File{
                                     f.path, 1234.5, text.size(), discovery::head_hash(text)}})
                                    .value);
}

TEST_F(AssembleSyncUnit, RealSubagentTranscriptOutsideAnyRepository) {
  const std::string text = test_support::read_sample("claude_subagent_sidechain_v2.0.55.jsonl");
  const auto f = file("projects/-src-deep-manifest/a7da/subagents/agent-c8d9b115.jsonl", text);
  auto unit = assemble_sync_unit(f, AgentSource::Claude, cache_);
  ASSERT_TRUE(unit.ok());
  EXPECT_EQ(unit->records.size(), 6u);
  // "/src/deep-manifest" does not exist here: no git, the transcript's branch stays.
  EXPECT_EQ(unit->context, (SessionContext{1764429891313, "a7da6a22-facc-4fcd-8bab-f83c87862004", "c8d9b115",
                                           "", "deep-manifest", "master", "", "", 1}));
}

TEST_F(AssembleSyncUnit, CodexTranscriptWithItsOwnGitFactsRunsNoGit) {
  const auto repo = dir_.path() / "repo";
  make_repo(repo);
  const std::string text = R"({"type":"session_meta","payload":{"id":"c","cwd":")" + repo.string() +
                           R"(","git":{"repository_url":"git@h:t/a.git","commit_hash":"abc"}}})"
                           "\n";
  auto unit = assemble_sync_unit(file("s/r.jsonl", text), AgentSource::Codex, cache_);
  ASSERT_TRUE(unit.ok());
  EXPECT_EQ(cache_.peek(repo.string()), std::nullopt);
  EXPECT_EQ(unit->context.normalized_git_remote, "h/t/a");
  EXPECT_EQ(unit->context.git_branch, "");
  EXPECT_EQ(unit->context.git_head_sha, "abc");
  EXPECT_EQ(unit->context.repo_root, repo.string());
}

TEST_F(AssembleSyncUnit, CodexTranscriptWithOnlyACommitAsksGit) {
  const auto repo = dir_.path() / "repo";
  make_repo(repo);
  const std::string text = R"({"type":"session_meta","payload":{"id":"c","cwd":")" + repo.string() +
                           R"(","git":{"commit_hash":"abc"}}})";
  auto unit = assemble_sync_unit(file("s/r.jsonl", text), AgentSource::Codex, cache_);
  ASSERT_TRUE(unit.ok());
  EXPECT_TRUE(cache_.peek(repo.string()).has_value());
  EXPECT_EQ(unit->context.git_branch, "main");
  EXPECT_EQ(unit->context.git_head_sha, "abc");
  EXPECT_EQ(unit->context.repo_root, repo.string());
}

TEST_F(AssembleSyncUnit, RealCodexTranscriptWithAMalformedLine) {
  const std::string text = test_support::read_sample("codex_fork_replay_malformed.jsonl");
  auto unit = assemble_sync_unit(file("s/fork.jsonl", text), AgentSource::Codex, cache_);
  ASSERT_TRUE(unit.ok());
  EXPECT_EQ(unit->records.size(), 8u);
  EXPECT_EQ(unit->context.vendor_session_id, "multi-leaf");
  EXPECT_EQ(unit->context.vendor_started_at, 1780918744000);
}

TEST_F(AssembleSyncUnit, AnInvalidByteCostsOnlyItsLine) {
  const std::string good = "{\"sessionId\":\"s\"}\n";
  const std::string text = good + "{\"cut\":\"\xe2\x82\"}\n" + "{\"after\":1}\n";
  auto unit = assemble_sync_unit(file("p/bad.jsonl", text), AgentSource::Claude, cache_);
  ASSERT_TRUE(unit.ok());
  EXPECT_EQ(unit->records.size(), 2u);
  EXPECT_EQ(unit->context.vendor_session_id, "s");
  const auto& cursor = std::get<sync_cycle::UnitCursor::File>(unit->cursor.value);
  // The head hash covers the valid text before the bad byte, as the change selection computes it.
  EXPECT_EQ(cursor.content_hash_head, discovery::head_hash(good + "{\"cut\":\""));
}

TEST_F(AssembleSyncUnit, AFileThatVanishedIsTheUnitsError) {
  const discovery::DiscoveredFile gone{(dir_.path() / "gone.jsonl").string(), 1, 10};
  const auto unit = assemble_sync_unit(gone, AgentSource::Claude, cache_);
  ASSERT_FALSE(unit.ok());
  EXPECT_NE(unit.error().chain_text().find("gone.jsonl"), std::string::npos);
}

// The walk saw a regular file; what is read is never more than that: a FIFO put in its
// place fails at once instead of waiting for a writer, a link put in its place is not
// followed, and what was appended since is left for the next cycle.
TEST_F(AssembleSyncUnit, ATranscriptSwappedAfterTheWalkIsReadOnlyAsTheWalkSawIt) {
  const std::string text = "{\"sessionId\":\"s\"}\n";
  const auto grown = file("p/grown.jsonl", text);
  write_file(grown.path, text + "{\"sessionId\":\"later\"}\n");
  auto unit = assemble_sync_unit(grown, AgentSource::Claude, cache_);
  ASSERT_TRUE(unit.ok()) << unit.error().chain_text();
  EXPECT_EQ(unit->records.size(), 1u);
  EXPECT_EQ(std::get<sync_cycle::UnitCursor::File>(unit->cursor.value).content_hash_head,
            discovery::head_hash(text));

  const auto linked = file("p/linked.jsonl", text);
  write_file(dir_.path() / "elsewhere.jsonl", text);
  std::filesystem::remove(linked.path);
  std::filesystem::create_symlink(dir_.path() / "elsewhere.jsonl", linked.path);
  unit = assemble_sync_unit(linked, AgentSource::Claude, cache_);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error().message(), "read " + linked.path);

  const auto fifo = file("p/fifo.jsonl", text);
  std::filesystem::remove(fifo.path);
  ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
  bool failed = false;
  const bool in_time = vantrel_test::finishes_within(
      std::chrono::seconds(10), [&] { failed = !assemble_sync_unit(fifo, AgentSource::Claude, cache_).ok(); },
      [&] { ::close(::open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK)); });
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(failed);
}

// A unit's records live in its own arena: they stay readable in every copy and after a
// move, and the arena's blocks go back to the cycle's pool with the unit's last copy,
// for the next unit to write into. The room the text was read into goes back at once.
TEST_F(AssembleSyncUnit, RecordsLiveWithTheUnitAndItsBlocksGoBackToThePool) {
  namespace memory = vantrel_platform::memory;
  const std::string text = test_support::read_sample("claude_subagent_sidechain_v2.0.55.jsonl");
  const auto f = file("projects/p/s.jsonl", text);
  memory::BlockPool blocks(8 * memory::kBlockBytes);
  std::string first_form;
  {
    auto unit = assemble_sync_unit(f, AgentSource::Claude, cache_, {}, &blocks);
    ASSERT_TRUE(unit.ok());
    ASSERT_EQ(unit->records.size(), 6u);
    ASSERT_NE(unit->storage, nullptr);
    EXPECT_GE(unit->storage->reserved_bytes(), memory::kBlockBytes);
    for (const auto& record : unit->records) json::write_canonical(first_form, record);
    EXPECT_NE(first_form.find("a7da6a22-facc-4fcd-8bab-f83c87862004"), std::string::npos);

    const sync_cycle::SyncUnit copy = *unit;
    sync_cycle::SyncUnit moved = std::move(*unit);
    unit = collector_contracts::error::Error("dropped");
    std::string moved_form;
    for (const auto& record : moved.records) json::write_canonical(moved_form, record);
    EXPECT_EQ(moved_form, first_form);
    moved = sync_cycle::SyncUnit{};
    // The copy still holds the arena; the pool holds only the read room.
    EXPECT_EQ(blocks.kept_bytes(), memory::kBlockBytes);
    std::string copy_form;
    for (const auto& record : copy.records) json::write_canonical(copy_form, record);
    EXPECT_EQ(copy_form, first_form);
  }
  const std::size_t kept = blocks.kept_bytes();
  EXPECT_GE(kept, 2 * memory::kBlockBytes);

  // The next unit takes the kept blocks and reads as the first did.
  auto next = assemble_sync_unit(f, AgentSource::Claude, cache_, {}, &blocks);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(blocks.kept_bytes(), memory::kBlockBytes);
  std::string next_form;
  for (const auto& record : next->records) json::write_canonical(next_form, record);
  EXPECT_EQ(next_form, first_form);
  next = collector_contracts::error::Error("dropped");
  EXPECT_EQ(blocks.kept_bytes(), kept);
}

// A Claude unit keeps of each toolUseResult only what its facts read, and its facts are
// those of the whole records: the real samples, and a tool call whose result repeats a
// large output beside its duration, interruption and error text.
TEST_F(AssembleSyncUnit, AClaudeUnitKeepsOfAToolResultOnlyWhatItsFactsRead) {
  const std::string large(200000, 'o');
  const auto call = [&](const std::string& id, const std::string& outcome) {
    return R"({"type":"assistant","sessionId":"s","timestamp":"2026-01-01T00:00:00Z","message":{"id":"m-)" +
           id + R"(","role":"assistant","content":[{"type":"tool_use","id":")" + id +
           R"(","name":"Bash","input":{"command":"make"}}]}})" + "\n" +
           R"({"type":"user","sessionId":"s","timestamp":"2026-01-01T00:00:05Z","message":{"role":"user",)" +
           R"("content":[{"type":"tool_result","tool_use_id":")" + id +
           R"(","content":"failed","is_error":true}]},"toolUseResult":{"stdout":")" + large + R"(",)" +
           outcome + R"(,"file":{"content":")" + large + R"("}}})" + "\n";
  };
  const std::string calls =
      call("t1", R"("stderr":"make: *** [all] Error 2","interrupted":false,"durationMs":4200)") +
      call("t2", R"("stderr":"","interrupted":true,"durationMs":7)");
  const std::string texts[] = {
      test_support::read_sample("claude_edit_tool_v2.0.46.jsonl"),
      test_support::read_sample("claude_main_session_v2.0.55.jsonl"),
      test_support::read_sample("claude_subagent_sidechain_v2.0.55.jsonl"),
      calls,
  };
  for (const auto& text : texts) {
    auto unit = assemble_sync_unit(file("p/s.jsonl", text), AgentSource::Claude, cache_);
    ASSERT_TRUE(unit.ok());
    const auto whole = read_transcript(text);
    ASSERT_EQ(unit->records.size(), whole.size());
    for (const auto& record : unit->records) {
      const json::Object* outcome = json::object(json::get(record, "toolUseResult"));
      if (outcome == nullptr) continue;
      for (const auto& [key, value] : *outcome) {
        EXPECT_TRUE(key == "durationMs" || key == "interrupted" || key == "stderr") << key;
      }
    }
    const auto facts =
        collector_parser::assemble::session_facts(AgentSource::Claude, unit->records, unit->context);
    EXPECT_TRUE(facts ==
                collector_parser::assemble::session_facts(AgentSource::Claude, whole, unit->context));
    if (&text == &texts[3]) {
      ASSERT_EQ(facts.tool_events.size(), 2u);
      EXPECT_EQ(facts.tool_events[0].status, collector_contracts::enums::ToolStatus::Failure);
      EXPECT_EQ(facts.tool_events[0].duration_ms, 4200);
      EXPECT_NE(facts.tool_events[0].error_excerpt.find("Error 2"), std::string::npos);
      EXPECT_EQ(facts.tool_events[1].status, collector_contracts::enums::ToolStatus::Unknown);
      EXPECT_EQ(facts.tool_events[1].duration_ms, 7);
    }
  }
  // Codex records are read whole.
  EXPECT_EQ(record_pruning(AgentSource::Codex), nullptr);
}

// A transcript is read a room (one block, 2 MiB) at a time and parsed as its lines end:
// lines cut by the room's end, a line longer than the room, Windows line ends and a last
// line without a line feed give the records of the whole text, and the head hash is the
// whole text's.
TEST_F(AssembleSyncUnit, ATranscriptReadInPiecesGivesTheRecordsOfItsWholeText) {
  namespace memory = vantrel_platform::memory;
  const auto record = [](std::size_t i, std::size_t text_bytes) {
    return "{\"sessionId\":\"s\",\"i\":" + std::to_string(i) + ",\"t\":\"" +
           std::string(text_bytes, static_cast<char>('a' + i % 26)) + "\"}";
  };
  std::string short_lines;
  for (std::size_t i = 0; short_lines.size() < 5 * memory::kBlockBytes / 2; ++i) {
    short_lines += record(i, 1000 + i % 7) + (i % 3 == 0 ? "\r\n" : "\n");
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"short lines over three rooms", short_lines},
      {"a line longer than two rooms between short ones",
       record(0, 10) + "\n" + record(1, 5 * memory::kBlockBytes / 2) + "\n\n" + record(2, 10) + "\n"},
      {"a long last line without a line feed",
       record(0, 10) + "\r\n" + record(1, 3 * memory::kBlockBytes) + "\r"},
      {"a cut line at the end", short_lines + record(9, 3000).substr(0, 2000)},
  };
  memory::BlockPool blocks(64 * memory::kBlockBytes);
  for (const auto& c : cases) {
    const auto f = file("p/long.jsonl", c.text);
    for (memory::BlockPool* pool : {&blocks, static_cast<memory::BlockPool*>(nullptr)}) {
      auto unit = assemble_sync_unit(f, AgentSource::Claude, cache_, {}, pool);
      ASSERT_TRUE(unit.ok()) << c.name;
      const auto whole = read_transcript(c.text);
      ASSERT_EQ(unit->records.size(), whole.size()) << c.name;
      std::string read_form;
      std::string whole_form;
      for (const auto& r : unit->records) json::write_canonical(read_form, r);
      for (const auto& r : whole) json::write_canonical(whole_form, r);
      EXPECT_TRUE(read_form == whole_form) << c.name;
      EXPECT_EQ(std::get<sync_cycle::UnitCursor::File>(unit->cursor.value).content_hash_head,
                discovery::head_hash_of_bytes(c.text))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace collector_sync::assemble_units
