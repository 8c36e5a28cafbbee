// Whole sync cycles over a generated Cursor store of about 200 MB (a few thousand
// composers, bubbles shaped like the editor's), against a loopback ingest service that
// accepts every batch: the first cycle in MB/s of store, and an unchanged cycle against
// what it cannot avoid, copying the store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "accepting_ingest.hpp"
#include "collector_embedder/sources.hpp"
#include "collector_embedder/sync.hpp"
#include "connected_state.hpp"
#include "editor_store.hpp"
#include "process_counters.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = collector_embedder::sync;
using vantrel_bench::AcceptingIngest;
using vantrel_bench::peak_rss_mb;

// Only the JSON values written are counted, not the database's own pages, so the file ends up
// larger than this target.
constexpr std::size_t kTargetBytes = 160 * 1024 * 1024;  // of values: a file of about 200 MB

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Escapes only quotes, backslashes and newlines, the only characters needing it in what these
// generators produce; `a"b` becomes `"a\"b"`. Applied twice, a newline becomes `\\n`.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Appends random words and a space until the target is reached, so the result can run past it by
// up to 10 bytes: from 199 bytes, adding "src/lib.rs " gives 210.
std::string prose(std::mt19937_64& rng, std::size_t bytes) {
  static const char* const kWords[] = {"the",        "parser", "reads", "each", "record",    "and",
                                       "returns",    "a",      "fact",  "list", "while",     "cursor",
                                       "store",      "keeps",  "what",  "was",  "sent",      "before",
                                       "src/lib.rs", "fn",     "let",   "mut",  "Result<T>", "\n"};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % std::size(kWords)];
    out += ' ';
  }
  return out;
}

std::string uuid(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Random hex in the 8-4-4-4-12 grouping, with dashes at offsets 8, 13, 18 and 23.
  for (int i = 0; i < 36; ++i) out += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : kHex[rng() % 16];
  return out;
}

// One bubble as the editor stores it: many keys the parser never reads, the rich-text
// editor state as a string, tool calls with their parameters as a JSON text.
std::string bubble_json(std::mt19937_64& rng, const std::string& id, int type, std::int64_t at) {
  // The bubble text is 200 to 2,699 bytes.
  const std::string text = prose(rng, 200 + rng() % 2500);
  std::string b = R"({"_v":3,"type":)" + std::to_string(type) + R"(,"bubbleId":")" + id + "\"";
  // The day is 1 + at % 9 (1 to 9) and the fraction is 100 + at % 900, so it always has three
  // digits.
  b += R"(,"createdAt":")" + std::to_string(2025) + "-06-0" + std::to_string(1 + at % 9) + "T10:00:00." +
       std::to_string(100 + at % 900) + "Z\"";
  b += R"(,"text":)" + json_text(text);
  // The editor state is built as JSON text that holds the text, then stored as one string, so
  // every bubble carries its text twice, the second copy escaped twice.
  b += R"(,"richText":)" + json_text(R"({"root":{"children":[{"children":[{"text":)" + json_text(text) +
                                     R"(,"type":"text"}],"type":"paragraph"}],"type":"root"}})");
  b += R"(,"codebaseContextChunks":[],"commits":[],"pullRequests":[],"attachedCodeChunks":[],)"
       R"("assistantSuggestedDiffs":[],"gitDiffs":[],"interpreterResults":[],"images":[],)"
       R"("attachedFolders":[],"suggestedCodeBlocks":[],"diffsForCompressingFiles":[],"relevantFiles":[],)"
       R"("isAgentic":true,"unifiedMode":2,"capabilityType":15)";
  // Only type-2 bubbles get token counts, a thinking block one time in three, and a tool call one
  // time in two, half of them edits.
  if (type == 2) {
    b += R"(,"tokenCount":{"inputTokens":)" + std::to_string(rng() % 40000) + R"(,"outputTokens":)" +
         std::to_string(rng() % 3000) + "}";
    if (rng() % 3 == 0) b += R"(,"thinking":{"text":)" + json_text(prose(rng, 400)) + "}";
    if (rng() % 2 == 0) {
      const bool edit = rng() % 2 == 0;
      const std::string params =
          edit ? R"({"targetFile":"/home/dev/widgets/src/mod)" + std::to_string(rng() % 40) +
                     R"(.rs","instructions":"tidy","codeEdit":)" + json_text(prose(rng, 600)) + "}"
               : R"({"command":"rg -n TODO src/ | head -20","isBackground":false})";
      // The tool parameters are stored as a JSON string, not as a nested object.
      b += R"(,"toolFormerData":{"tool":15,"toolIndex":0,"modelCallId":")" + uuid(rng) +
           R"(","toolCallId":"toolu_)" + uuid(rng) + R"(","status":"completed","name":")" +
           (edit ? "edit_file" : "run_terminal_cmd") + R"(","params":)" + json_text(params) +
           R"(,"result":)" + json_text(prose(rng, 300 + rng() % 1500)) + "}";
    }
  }
  return b + "}";
}

// Generates the editor's database once under a scratch root that also holds each benchmark's state
// directories. `bytes` is the file's size and `composers` is the count the first cycle is checked
// against.
struct Store {
  fs::path root;
  fs::path db;
  std::size_t bytes = 0;
  std::size_t composers = 0;

  Store() {
    std::string templ = (fs::temp_directory_path() / "vantrel-cursor-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    root = templ;
    // Points the configuration directory into the scratch root, so lookups that follow it stay
    // below the generated home.
    setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
    db = collector_embedder::sources::cursor_db_path(root / "home");
    collector_sync::test_support::EditorStore editor(db, true);
    // All inserts go into one transaction, committed after the last composer.
    editor.run("BEGIN");
    std::mt19937_64 rng(7);
    // Bubble counts per composer follow a lognormal distribution with median 14 and sigma 0.9,
    // clamped to 1 to 400.
    std::lognormal_distribution<double> length(std::log(14.0), 0.9);
    const std::int64_t start = now_ms() - 3 * 86'400'000;
    std::size_t written = 0;
    while (written < kTargetBytes) {
      const std::string composer = uuid(rng);
      const auto count = std::clamp<std::size_t>(static_cast<std::size_t>(length(rng)), 1, 400);
      // Composers are created one minute apart, starting three days ago, so they stay inside the
      // week's backfill window as long as fewer than 4,320 are made.
      const std::int64_t created = start + static_cast<std::int64_t>(composers) * 60'000;
      std::string header = R"({"_v":9,"composerId":")" + composer + R"(","fullConversationHeadersOnly":[)";
      for (std::size_t i = 0; i < count; ++i) {
        const std::string id = uuid(rng);
        // Bubble types alternate 1, 2, 1, and so on; the header lists the same ids and types in
        // the same order.
        const std::string value =
            bubble_json(rng, id, i % 2 == 0 ? 1 : 2, created + static_cast<std::int64_t>(i));
        editor.bubble(composer, id, value);
        written += value.size();
        header +=
            std::string(i ? "," : "") + R"({"bubbleId":")" + id + R"(","type":)" + (i % 2 ? "2" : "1") + "}";
      }
      header += R"(],"modelConfig":{"modelName":"claude-4-sonnet","maxMode":false},"createdAt":)" +
                std::to_string(created) + "}";
      editor.composer(composer, header);
      written += header.size();
      ++composers;
    }
    editor.run("COMMIT");
    editor.close();
    // Throughput is reported against the database file's size, not the bytes written.
    bytes = fs::file_size(db);
  }
  ~Store() { fs::remove_all(root); }
};

Store& store() {
  // Generated on first use and shared by all three benchmarks; its destructor removes the scratch
  // root at exit.
  static Store s;
  return s;
}

sync::SyncRequest request_for(const AcceptingIngest& ingest) {
  return sync::SyncRequest{ingest.url(),
                           "secret",
                           "org-bench",
                           store().root / "home",
                           "desktop",
                           now_ms(),
                           sync::BackfillWindow::Week};
}

// Each round starts from a fresh state directory, so nothing is stored yet and every composer
// counts as changed.
void BM_CursorFirstCycle(benchmark::State& state) {
  Store& s = store();
  AcceptingIngest ingest;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path state_dir = s.root / ("state-" + std::to_string(round++));
    vantrel_bench::use_state_dir(state_dir, "org-bench", ingest.url());
    state.ResumeTiming();
    auto reports = sync::run_sync_cycle(request_for(ingest));
    // The third report must count every composer written as changed and none as failed; otherwise
    // the run aborts.
    if (!reports || (*reports)[2].second.changed != s.composers || (*reports)[2].second.failed != 0)
      std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
  state.counters["store_MB"] = static_cast<double>(s.bytes) / 1e6;
  state.counters["composers"] = static_cast<double>(s.composers);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_CursorFirstCycle)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Runs one full cycle on construction, so later cycles over the same state find everything already
// sent.
struct Synced {
  fs::path state_dir;
  AcceptingIngest ingest;
  Synced() {
    state_dir = store().root / "state-synced";
    vantrel_bench::use_state_dir(state_dir, "org-bench", ingest.url());
    if (!sync::run_sync_cycle(request_for(ingest))) std::abort();
  }
};

void BM_CursorUnchangedCycle(benchmark::State& state) {
  // Built once per process and never destroyed, so its ingest service stays up to the end.
  static Synced* s = new Synced();
  // Selects the synced state directory before the loop, whatever an earlier benchmark in the
  // process left selected.
  setenv("VANTREL_STATE_DIR", s->state_dir.c_str(), 1);
  for (auto _ : state) {
    auto reports = sync::run_sync_cycle(request_for(s->ingest));
    if (!reports || (*reports)[2].second.changed != 0) std::abort();
  }
}
BENCHMARK(BM_CursorUnchangedCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// What no cycle can avoid: one copy of the store into the scratch directory.
void BM_CopyStoreOnly(benchmark::State& state) {
  Store& s = store();
  const fs::path copy = s.root / "copy-only.vscdb";
  for (auto _ : state) {
    // Copies and then removes the file in each round, so every copy writes a new file.
    fs::copy_file(s.db, copy, fs::copy_options::overwrite_existing);
    fs::remove(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_CopyStoreOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
