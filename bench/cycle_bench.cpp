// A whole sync cycle over a generated Claude Code history of over 200 MB, against a
// loopback ingest service that accepts every batch: the first cycle (everything
// changed) in MB/s of transcript and peak resident memory, and an unchanged second
// cycle against the walk and change selection alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "accepting_ingest.hpp"
#include "collector_embedder/sources.hpp"
#include "collector_embedder/sync.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/discovery.hpp"
#include "corpus.hpp"
#include "vantrel_test/ingest_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = collector_embedder::sync;
using collector_contracts::enums::AgentSource;
using vantrel_bench::AcceptingIngest;

constexpr std::size_t kTargetBytes = 210 * 1024 * 1024;

// The history is written one transcript at a time, so generating it adds little to the
// process's peak memory.
struct History {
  fs::path root;
  std::size_t bytes = 0;

  History() {
    std::string templ = (fs::temp_directory_path() / "vantrel-cycle-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    root = templ;
    std::mt19937_64 rng(42);
    std::lognormal_distribution<double> size(std::log(100.0 * 1024), 1.3);
    for (std::size_t i = 0; bytes < kTargetBytes; ++i) {
      const auto want = std::clamp<std::size_t>(static_cast<std::size_t>(size(rng)), 2048, 32 * 1024 * 1024);
      const auto dir = root / "home/.claude/projects" / ("-src-proj" + std::to_string(i % 17));
      fs::create_directories(dir);
      const std::string text = vantrel_bench::claude_transcript(rng(), want);
      std::ofstream(dir / (std::to_string(i) + ".jsonl"), std::ios::binary) << text;
      bytes += text.size();
    }
  }
  ~History() { fs::remove_all(root); }
};

History& history() {
  // Destroyed at exit, which removes the generated files.
  static History h;
  return h;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

sync::SyncRequest request_for(const AcceptingIngest& ingest, const fs::path& home) {
  return sync::SyncRequest{
      ingest.url(), "secret", "org-bench", home, "desktop", now_ms(), sync::BackfillWindow::Week};
}

void BM_FirstCycle(benchmark::State& state) {
  History& h = history();
  AcceptingIngest ingest;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Every round starts from an empty state directory: everything is changed.
    const fs::path state_dir = h.root / ("state-" + std::to_string(round++));
    setenv("VANTREL_STATE_DIR", state_dir.c_str(), 1);
    state.ResumeTiming();
    auto reports = sync::run_sync_cycle(request_for(ingest, h.root / "home"));
    if (!reports || (*reports)[0].second.failed != 0) std::abort();
    benchmark::DoNotOptimize(reports->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.bytes));
  state.counters["history_MB"] = static_cast<double>(h.bytes) / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["rss_per_changed_byte"] = peak_rss_mb() * 1024 * 1024 / static_cast<double>(h.bytes);
}
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same history after a first cycle: nothing is selected, nothing is sent.
struct SyncedState {
  fs::path state_dir;
  AcceptingIngest ingest;
  SyncedState() {
    state_dir = history().root / "state-synced";
    setenv("VANTREL_STATE_DIR", state_dir.c_str(), 1);
    if (!sync::run_sync_cycle(request_for(ingest, history().root / "home"))) std::abort();
  }
};

SyncedState& synced() {
  static SyncedState* s = new SyncedState();
  return *s;
}

void BM_UnchangedCycle(benchmark::State& state) {
  SyncedState& s = synced();
  setenv("VANTREL_STATE_DIR", s.state_dir.c_str(), 1);
  for (auto _ : state) {
    auto reports = sync::run_sync_cycle(request_for(s.ingest, history().root / "home"));
    if (!reports || (*reports)[0].second.changed != 0) std::abort();
  }
}
BENCHMARK(BM_UnchangedCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// What an unchanged cycle cannot avoid: the walk and the change selection.
void BM_WalkAndSelectOnly(benchmark::State& state) {
  SyncedState& s = synced();
  auto conn = collector_sync::cursor::open_connection(s.state_dir / "cursors-org-bench.sqlite3");
  if (!conn) std::abort();
  auto store = collector_sync::cursor::CursorStore::init(std::move(*conn), "org-bench");
  if (!store) std::abort();
  const auto root = *collector_embedder::sources::source_root(history().root / "home", AgentSource::Claude);
  for (auto _ : state) {
    auto changed =
        collector_sync::discovery::select_changed(collector_sync::discovery::walk_transcripts(root), *store,
                                                  AgentSource::Claude, now_ms() - 7 * 86'400'000);
    if (!changed || !changed->empty()) std::abort();
  }
}
BENCHMARK(BM_WalkAndSelectOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
