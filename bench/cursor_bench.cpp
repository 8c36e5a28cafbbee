// Throughput of the unsent-fact filter: a re-parsed history of 100,000 facts of
// which 90% were accepted before, against a real SQLite file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_sync/cursor.hpp"

namespace {

namespace facts = collector_contracts::facts;
namespace enums = collector_contracts::enums;
namespace cursor = collector_sync::cursor;

// The number of facts generated, and the number of cursors the first filter must return (one per
// fact) before the benchmark runs.
constexpr std::size_t kFacts = 100'000;

// Groups 400 consecutive indices under one session id: i from 0 to 399 gives suffix 100000000000
// and i = 400 gives 100000000001, so 100,000 facts span 250 sessions with 12-digit suffixes.
std::string session_id(std::size_t i) {
  return "9f1c2e4a-0b7d-4c1e-8a55-" + std::to_string(100000000000 + i / 400);
}

// Shaped like a Claude Code history: mostly messages and tool events, some file
// events, a few pull-request links.
facts::SessionFacts make_facts() {
  facts::SessionFacts out;
  for (std::size_t i = 0; i < kFacts; ++i) {
    const auto n = static_cast<std::int64_t>(i);
    // Picks the fact kind by i mod 20: residues 0 to 9 give messages, 10 to 16 tool events, 17 and
    // 18 file events, and 19 a pull-request link, which is 50,000, 35,000, 10,000 and 5,000 of the
    // 100,000 facts.
    switch (i % 20) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9: {
        facts::AgentMessageFact m;
        m.vendor_session_id = session_id(i);
        // Each id adds i to a fixed base, so no two facts share a message id.
        m.vendor_message_id = "msg_01" + std::to_string(7000000000 + i);
        m.turn_index = n % 400;
        m.role = i % 2 == 0 ? enums::Role::Assistant : enums::Role::User;
        // Timestamps are milliseconds, one second apart per fact.
        m.event_at = 1'760'000'000'000 + n * 1000;
        m.model = "claude-sonnet-4-5-20250929";
        m.input_tokens = 3 + n % 17;
        m.output_tokens = 250 + n % 900;
        m.cache_read_tokens = 41'000 + n % 5000;
        m.cache_creation_tokens = 1200;
        m.cache_creation_5m_tokens = 1200;
        m.token_coverage = enums::TokenCoverage::Full;
        m.cache_coverage = enums::CacheCoverage::Full;
        m.normalized_git_remote = "github.com/acme/widgets";
        m.repo_path_fallback = "/home/dev/src/widgets";
        m.git_branch = "feature/cursor-store";
        m.git_head_sha = "3f2a9c1e5b7d4a6f8e0c2b4d6f8a0c2e4b6d8f0a";
        m.vendor_started_at = 1'760'000'000'000;
        out.messages.push_back(std::move(m));
        break;
      }
      case 10:
      case 11:
      case 12:
      case 13:
      case 14:
      case 15:
      case 16: {
        facts::AgentToolEventFact t;
        t.vendor_session_id = session_id(i);
        t.vendor_message_id = "msg_01" + std::to_string(7000000000 + i);
        t.tool_use_id = "toolu_01" + std::to_string(8000000000 + i);
        t.event_at = 1'760'000'000'000 + n * 1000;
        t.tool_name = "Bash";
        t.command_family = "build";
        t.command_program = "cmake";
        t.command_subcommand = "--build";
        t.status = enums::ToolStatus::Success;
        t.exit_code = 0;
        t.duration_ms = 1200 + n % 300;
        t.repo_relative_paths = {"packages/collector-sync/src/cursor.cpp"};
        t.command_excerpt = "cmake --build build/default --parallel 8 && ctest --test-dir build/default";
        out.tool_events.push_back(std::move(t));
        break;
      }
      case 17:
      case 18: {
        facts::AgentFileEventFact f;
        f.vendor_session_id = session_id(i);
        f.vendor_message_id = "msg_01" + std::to_string(7000000000 + i);
        f.source_block_index = n % 4;
        // Paths cycle through 97 names, so the same path recurs across many facts and sessions.
        f.normalized_repo_path = "packages/collector-sync/src/file_" + std::to_string(i % 97) + ".cpp";
        f.operation = enums::FileOperation::Edit;
        f.event_at = 1'760'000'000'000 + n * 1000;
        out.file_events.push_back(std::move(f));
        break;
      }
      default: {
        facts::AgentPullRequestLinkFact p;
        p.vendor_session_id = session_id(i);
        p.stable_turn_index = n % 400;
        p.event_at = 1'760'000'000'000 + n * 1000;
        p.host = "github.com";
        p.owner = "acme";
        p.repo = "widgets";
        p.number = 1000 + n;
        p.url = "https://github.com/acme/widgets/pull/" + std::to_string(1000 + i);
        out.pull_request_links.push_back(std::move(p));
        break;
      }
    }
  }
  return out;
}

void BM_FilterUnsentFacts90PercentStored(benchmark::State& state) {
  // mkdtemp replaces the X's in place, which needs the writable buffer that std::string::data()
  // gives.
  std::string dir_pattern = (std::filesystem::temp_directory_path() / "cursor-bench-XXXXXX").string();
  if (::mkdtemp(dir_pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = dir_pattern;
  {
    auto conn = cursor::open_connection(dir / "cursors-bench.sqlite3");
    if (!conn.ok()) {
      state.SkipWithError("open failed");
      return;
    }
    auto store = cursor::CursorStore::init(std::move(conn).value(), "org-bench");
    if (!store.ok()) {
      state.SkipWithError("init failed");
      return;
    }
    // Built once, outside timing; each round filters its own copy.
    const facts::SessionFacts unit = make_facts();

    // Accept 9 of every 10 facts, as an earlier cycle would have.
    auto first = store->filter_unsent_facts(enums::AgentSource::Claude, unit);
    if (!first.ok() || first->fact_cursors.size() != kFacts) {
      state.SkipWithError("first filter failed");
      return;
    }
    std::vector<cursor::FactCursor> accepted;
    for (std::size_t i = 0; i < first->fact_cursors.size(); ++i) {
      // Index i % 10 == 9 is left out: 90,000 cursors are advanced, and the 10,000 left unsent are
      // what the timed filter must find, which the kept counter shows.
      if (i % 10 != 9) accepted.push_back(first->fact_cursors[i]);
    }
    if (!store->advance_facts(enums::AgentSource::Claude, accepted).ok()) {
      state.SkipWithError("advance failed");
      return;
    }

    std::size_t kept = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // The copy is made with timing paused and then moved in, so only the filter is measured and
      // `unit` stays whole for the next round.
      facts::SessionFacts copy = unit;
      state.ResumeTiming();
      auto result = store->filter_unsent_facts(enums::AgentSource::Claude, std::move(copy));
      if (!result.ok()) {
        state.SkipWithError("filter failed");
        break;
      }
      kept = result->fact_cursors.size();
      // Keeps the filtered result from being optimized away.
      benchmark::DoNotOptimize(result->facts.messages.data());
    }
    // Counts every fact examined, stored or not, so items per second is the filter's throughput
    // over the whole re-parsed history.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFacts));
    state.counters["kept"] = static_cast<double>(kept);
  }
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
// Runs until at least 2 seconds have been measured.
BENCHMARK(BM_FilterUnsentFacts90PercentStored)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
