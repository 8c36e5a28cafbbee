// A whole sync cycle over a generated history (Claude Code with the tool mix and
// subagents, a quarter of it Codex; 520 MiB, 546 MB as history_MB counts, unless
// VANTREL_BENCH_HISTORY_MB gives other MiB; below VANTREL_BENCH_DIR or the temporary
// directory; bench/README.md tells its history), against a loopback
// ingest service that accepts every batch: the first cycle (everything changed) in MB/s
// of transcript, the process's user and system CPU and peak resident memory, and an
// unchanged second cycle against the walk and change selection alone. The first cycle
// again over a Claude Code history with a share of its bytes in large transcripts
// (500 MB, 37% in 62 files above 1 MiB, the largest 38 MB). The first cycle once more
// against a service that answers each batch after a delay (0, 20 or 50 ms, a stand-in
// for a real network and service), with the posts counted: the two upload places alone
// need posts x delay / 2. The first cycles of both histories also run against the
// service in a process of its own ("Alone"), so that CPU, page faults and resident
// memory are the cycle's only. Peak resident memory is the process's: run one
// first-cycle benchmark per process (--benchmark_filter). The first cycles also give the
// largest size the store's write-ahead log reached and the store's size after the cycle;
// VANTREL_BENCH_FIRST_CYCLES sets how many first cycles each of them runs (2 unless it
// says otherwise), 1 for timing whole processes one cycle each.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "accepting_ingest.hpp"
#include "collector_embedder/sources.hpp"
#include "collector_embedder/sync.hpp"
#include "collector_sync/cursor.hpp"
#include "collector_sync/discovery.hpp"
#include "connected_state.hpp"
#include "corpus.hpp"
#include "process_counters.hpp"
#include "vantrel_test/ingest_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = collector_embedder::sync;
using collector_contracts::enums::AgentSource;
using vantrel_bench::AcceptingIngest;
using vantrel_bench::peak_rss_mb;
using vantrel_bench::ProcessCounters;

std::size_t target_bytes() {
  const char* mb = std::getenv("VANTREL_BENCH_HISTORY_MB");
  return (mb != nullptr ? std::stoull(mb) : 520) * 1024 * 1024;
}

int first_cycle_rounds() {
  const char* rounds = std::getenv("VANTREL_BENCH_FIRST_CYCLES");
  return rounds != nullptr ? std::stoi(rounds) : 2;
}

// The largest size a file reaches while it lives, looked at every millisecond from a
// thread of its own. The store's log only grows between the checkpoints that reset it
// and keeps its size after one, so the look just before the cycle's end truncates it
// sees its largest size.
class PeakSize {
 public:
  explicit PeakSize(fs::path path) : path_(std::move(path)), thread_([this] { watch(); }) {}
  ~PeakSize() {
    stop_ = true;
    thread_.join();
  }
  PeakSize(const PeakSize&) = delete;
  PeakSize& operator=(const PeakSize&) = delete;
  [[nodiscard]] double megabytes() const { return static_cast<double>(peak_.load()) / 1e6; }

 private:
  void watch() {
    while (!stop_) {
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0 && st.st_size > peak_) peak_ = st.st_size;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  fs::path path_;
  std::atomic<bool> stop_{false};
  std::atomic<off_t> peak_{0};
  std::thread thread_;
};

// The history is written one transcript at a time, so generating it adds little to the
// process's peak memory.
struct History {
  fs::path root;
  std::size_t bytes = 0;

  template <typename Write>
  explicit History(Write write) {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string templ =
        ((base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "vantrel-cycle-bench-XXXXXX")
            .string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    root = templ;
    bytes = write((root / "home").string());
    // No Cursor store in this history: the cycle must not find the user's own.
    setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  }
  ~History() { fs::remove_all(root); }
};

History& history() {
  // Destroyed at exit, which removes the generated files.
  static History h(
      [](const std::string& home) { return vantrel_bench::write_history(home, {.bytes = target_bytes()}); });
  return h;
}

History& large_file_history() {
  static History h([](const std::string& home) { return vantrel_bench::write_large_file_history(home, {}); });
  return h;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename Ingest>
sync::SyncRequest request_for(const Ingest& ingest, const fs::path& home) {
  return sync::SyncRequest{
      ingest.url(), "secret", "org-bench", home, "desktop", now_ms(), sync::BackfillWindow::Week};
}

// First cycles over `h`, each from an empty state directory (everything is changed),
// with the CPU they took per cycle.
template <typename Ingest>
void first_cycles(benchmark::State& state, History& h) {
  Ingest ingest;
  // Shared by every benchmark of the process: two of them over one history must not
  // find each other's cursor stores.
  static int round = 0;
  std::size_t files = 0;
  ProcessCounters cpu;
  // What the service's threads in this process took of it, when it runs here.
  vantrel_test::IngestServer::Cpu service;
  double log_peak_mb = 0;
  double store_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path state_dir = h.root / ("state-" + std::to_string(round++));
    vantrel_bench::use_state_dir(state_dir, "org-bench", ingest.url());
    const fs::path db = state_dir / "cursors-org-bench.sqlite3";
    std::optional<PeakSize> log_size(std::in_place, fs::path(db.string() + "-wal"));
    const ProcessCounters before = ProcessCounters::now();
    const auto service_before = ingest.cpu();
    state.ResumeTiming();
    auto reports = sync::run_sync_cycle(request_for(ingest, h.root / "home"));
    state.PauseTiming();
    log_peak_mb = std::max(log_peak_mb, log_size->megabytes());
    log_size.reset();
    store_mb = static_cast<double>(fs::file_size(db)) / 1e6;
    const ProcessCounters after = ProcessCounters::now();
    const auto service_after = ingest.cpu();
    cpu.user += after.user - before.user;
    cpu.system += after.system - before.system;
    cpu.faults += after.faults - before.faults;
    service.user += service_after.user - service_before.user;
    service.system += service_after.system - service_before.system;
    state.ResumeTiming();
    if (!reports || (*reports)[0].second.failed != 0 || (*reports)[1].second.failed != 0) std::abort();
    files = (*reports)[0].second.changed + (*reports)[1].second.changed;
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.bytes));
  state.counters["history_MB"] = static_cast<double>(h.bytes) / 1e6;
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["files"] = static_cast<double>(files);
  state.counters["rss_per_changed_byte"] = peak_rss_mb() * 1024 * 1024 / static_cast<double>(h.bytes);
  state.counters["user_s"] = cpu.user / rounds;
  state.counters["sys_s"] = cpu.system / rounds;
  state.counters["sys_share"] = cpu.system / (cpu.user + cpu.system);
  // The same without the in-process service's threads: the cycle's own CPU.
  const double cycle_user = cpu.user - service.user;
  const double cycle_system = cpu.system - service.system;
  state.counters["service_cpu_s"] = (service.user + service.system) / rounds;
  state.counters["cycle_sys_s"] = cycle_system / rounds;
  state.counters["cycle_sys_share"] = cycle_system / (cycle_user + cycle_system);
  state.counters["page_faults"] = cpu.faults / rounds;
  state.counters["log_peak_MB"] = log_peak_mb;
  state.counters["store_MB"] = store_mb;
}

void BM_FirstCycle(benchmark::State& state) { first_cycles<AcceptingIngest>(state, history()); }
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMillisecond)->Iterations(first_cycle_rounds())->UseRealTime();

void BM_FirstCycleLargeFiles(benchmark::State& state) {
  first_cycles<AcceptingIngest>(state, large_file_history());
}
BENCHMARK(BM_FirstCycleLargeFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(first_cycle_rounds())
    ->UseRealTime();

// The same cycles with the service in a process of its own: CPU and memory of the cycle alone.
void BM_FirstCycleAlone(benchmark::State& state) {
  first_cycles<vantrel_bench::SeparateAcceptingIngest>(state, history());
}
BENCHMARK(BM_FirstCycleAlone)->Unit(benchmark::kMillisecond)->Iterations(first_cycle_rounds())->UseRealTime();

void BM_FirstCycleLargeFilesAlone(benchmark::State& state) {
  first_cycles<vantrel_bench::SeparateAcceptingIngest>(state, large_file_history());
}
BENCHMARK(BM_FirstCycleLargeFilesAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(first_cycle_rounds())
    ->UseRealTime();

void BM_FirstCycleDelayed(benchmark::State& state) {
  History& h = history();
  const std::chrono::milliseconds delay(state.range(0));
  AcceptingIngest ingest(delay);
  static int round = 0;
  std::size_t posts = 0;
  double first_post_ms = 0;
  double posting_ms = 0;
  const auto ms = [](auto duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path state_dir = h.root / ("state-delayed-" + std::to_string(round++));
    vantrel_bench::use_state_dir(state_dir, "org-bench", ingest.url());
    const std::size_t before = ingest.requests().size();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    auto reports = sync::run_sync_cycle(request_for(ingest, h.root / "home"));
    if (!reports || (*reports)[0].second.failed != 0 || (*reports)[1].second.failed != 0) std::abort();
    state.PauseTiming();
    const auto requests = ingest.requests();
    posts = requests.size() - before;
    if (posts != 0) {
      // Until the first post, and from the first post to the last answer.
      first_post_ms = ms(requests[before].at - started);
      posting_ms = ms(requests.back().at + delay - requests[before].at);
    }
    fs::remove_all(state_dir);
    state.ResumeTiming();
  }
  state.counters["posts"] = static_cast<double>(posts);
  state.counters["first_post_ms"] = first_post_ms;
  state.counters["posting_ms"] = posting_ms;
  // What the two places alone take when every post waits the delay.
  state.counters["places_alone_ms"] = static_cast<double>(posts) * static_cast<double>(delay.count()) / 2;
  state.counters["max_concurrent"] = static_cast<double>(ingest.max_concurrent());
}
BENCHMARK(BM_FirstCycleDelayed)
    ->ArgName("delay_ms")
    ->Arg(0)
    ->Arg(20)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The token-usage reporter "ccusage daily --json --offline" over the same home, when
// VANTREL_BENCH_CCUSAGE names its program: the speed the first cycle is measured against.
void BM_CcusageDaily(benchmark::State& state) {
  const char* program = std::getenv("VANTREL_BENCH_CCUSAGE");
  if (program == nullptr) {
    state.SkipWithError("VANTREL_BENCH_CCUSAGE not set");
    return;
  }
  History& h = history();
  const std::string command = "HOME='" + (h.root / "home").string() + "' '" + program +
                              "' daily --json --offline > '" + (h.root / "ccusage.json").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.bytes));
}
BENCHMARK(BM_CcusageDaily)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same history after a first cycle: nothing is selected, nothing is sent.
struct SyncedState {
  fs::path state_dir;
  AcceptingIngest ingest;
  SyncedState() {
    state_dir = history().root / "state-synced";
    vantrel_bench::use_state_dir(state_dir, "org-bench", ingest.url());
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
    if (!reports || (*reports)[0].second.changed != 0 || (*reports)[1].second.changed != 0) std::abort();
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
  for (auto _ : state) {
    for (const AgentSource source : {AgentSource::Claude, AgentSource::Codex}) {
      const auto root = *collector_embedder::sources::source_root(history().root / "home", source);
      auto changed = collector_sync::discovery::select_changed(
          collector_sync::discovery::walk_transcripts(root), *store, source, now_ms() - 7 * 86'400'000);
      if (!changed || !changed->empty()) std::abort();
    }
  }
}
BENCHMARK(BM_WalkAndSelectOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
