// The cost of an unchanged cycle's discovery (detection, then the change selection of
// 20,000 transcripts that all have cursors), a whole unchanged cycle over them against
// walking and stat-ing them alone, and the throughput of transcript reading.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "accepting_ingest.hpp"
#include "collector_embedder/sources.hpp"
#include "collector_embedder/sync.hpp"
#include "collector_sync/assemble_units.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/discovery.hpp"
#include "connected_state.hpp"
#include "corpus.hpp"

namespace {

namespace fs = std::filesystem;
using collector_contracts::enums::AgentSource;
namespace discovery = collector_sync::discovery;
namespace cursor = collector_sync::cursor;

constexpr std::size_t kFiles = 20'000;
constexpr std::size_t kFilesPerProject = 100;
// Larger than the head read, so every head hash reads and hashes the full 16 KiB.
constexpr std::size_t kFileBytes = 20 * 1024;

// A home directory with kFiles Claude Code transcripts and a cursor store whose rows
// match every one of them.
struct UnchangedHome {
  fs::path home;
  fs::path db;
  std::vector<discovery::DiscoveredFile> files;

  UnchangedHome() {
    std::string templ = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    home = templ;
    const auto root = home / ".claude" / "projects";
    const std::string text = vantrel_bench::claude_transcript(7, kFileBytes);
    for (std::size_t i = 0; i < kFiles; ++i) {
      const auto dir = root / ("-src-proj" + std::to_string(i / kFilesPerProject));
      if (i % kFilesPerProject == 0) fs::create_directories(dir);
      // Each file differs in its first line so that the head hashes differ.
      std::ofstream(dir / (std::to_string(i) + ".jsonl"), std::ios::binary) << "{\"n\":" << i << "}\n"
                                                                            << text;
    }
    files = discovery::walk_transcripts(root);

    // Where a cycle of the organisation "org" finds it.
    fs::create_directories(home / "state");
    db = home / "state" / "cursors-org.sqlite3";
    auto conn = cursor::open_connection(db);
    if (!conn) std::abort();
    auto store = cursor::CursorStore::init(std::move(*conn), "org");
    if (!store) std::abort();
    auto& conn_ref = store->connection();
    if (!conn_ref.exec("BEGIN").ok()) std::abort();
    for (const auto& f : files) {
      std::ifstream in(f.path, std::ios::binary);
      const std::string content(std::istreambuf_iterator<char>(in), {});
      if (!store
               ->put_file(AgentSource::Claude,
                          {f.path, f.mtime_ms, f.size, std::string(discovery::head_hash_of_bytes(content))})
               .ok()) {
        std::abort();
      }
    }
    // A store that has been through the one-time legacy repair, as every store synced
    // by this version has: unit cursors without fact cursors are then left alone.
    if (!conn_ref
             .exec("INSERT INTO cursor_meta (org_id, key, value) VALUES ('org', 'legacy_cursor_repair_done', "
                   "'1')")
             .ok())
      std::abort();
    if (!conn_ref.exec("COMMIT").ok()) std::abort();
  }
  ~UnchangedHome() { fs::remove_all(home); }
};

UnchangedHome& unchanged_home() {
  static auto* h = new UnchangedHome();
  return *h;
}

void BM_DetectSources(benchmark::State& state) {
  auto& h = unchanged_home();
  for (auto _ : state) {
    const auto detected = collector_embedder::sources::detect(h.home);
    if (detected[0].file_count != kFiles) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(detected.data());
  }
  state.counters["files"] = static_cast<double>(kFiles);
}
BENCHMARK(BM_DetectSources)->Unit(benchmark::kMillisecond);

// The cycle's discovery of one source: walk, then the selection, nothing changed.
void BM_WalkAndSelectUnchanged(benchmark::State& state) {
  auto& h = unchanged_home();
  auto conn = cursor::open_connection(h.db);
  auto store = cursor::CursorStore::init(std::move(*conn), "org");
  const auto root = h.home / ".claude" / "projects";
  for (auto _ : state) {
    auto files = discovery::walk_transcripts(root);
    auto changed = discovery::select_changed(std::move(files), *store, AgentSource::Claude, 0);
    if (!changed || !changed->empty()) state.SkipWithError("files were selected");
  }
  state.counters["files"] = static_cast<double>(kFiles);
}
BENCHMARK(BM_WalkAndSelectUnchanged)->Unit(benchmark::kMillisecond);

// A whole cycle over the same tree, nothing changed: walk, selection, no upload.
void BM_UnchangedCycle(benchmark::State& state) {
  auto& h = unchanged_home();
  setenv("XDG_CONFIG_HOME", (h.home / ".config").c_str(), 1);
  vantrel_bench::AcceptingIngest ingest;
  vantrel_bench::use_state_dir(h.home / "state", "org", ingest.url());
  for (auto _ : state) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto reports = collector_embedder::sync::run_sync_cycle(
        collector_embedder::sync::SyncRequest{ingest.url(), "secret", "org", h.home, "desktop", now,
                                              collector_embedder::sync::BackfillWindow::Week});
    if (!reports || (*reports)[0].second.discovered != kFiles || (*reports)[0].second.changed != 0)
      state.SkipWithError("files were selected");
  }
  state.counters["files"] = static_cast<double>(kFiles);
}
BENCHMARK(BM_UnchangedCycle)->Unit(benchmark::kMillisecond);

// What no cycle can avoid: walking the tree and stat-ing every transcript.
void BM_WalkOnly(benchmark::State& state) {
  auto& h = unchanged_home();
  const auto root = h.home / ".claude" / "projects";
  for (auto _ : state) {
    auto files = discovery::walk_transcripts(root);
    if (files.size() != kFiles) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(files.data());
  }
  state.counters["files"] = static_cast<double>(kFiles);
}
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond);

void BM_ReadTranscript(benchmark::State& state) {
  const auto corpus = vantrel_bench::claude_corpus({.files = 60});
  std::size_t bytes = 0;
  for (const auto& t : corpus) bytes += t.text.size();
  for (auto _ : state) {
    for (const auto& t : corpus) {
      const auto records = collector_sync::assemble_units::read_transcript(t.text);
      benchmark::DoNotOptimize(records.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["corpus_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ReadTranscript)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
