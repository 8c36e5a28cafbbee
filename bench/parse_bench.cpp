// Throughput of the parser road: lines -> records -> all five fact kinds -> JSON.
#include <benchmark/benchmark.h>

#include <string_view>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/assemble.hpp"
#include "collector_parser/emit_codex_files.hpp"
#include "corpus.hpp"

namespace {

namespace json = collector_contracts::json;

// Built on first call and never freed, so every benchmark in this binary shares one corpus and
// none pays to generate it; claude_corpus's default options decide its size.
const std::vector<vantrel_bench::Transcript>& corpus() {
  static const auto* c = new std::vector<vantrel_bench::Transcript>(vantrel_bench::claude_corpus({}));
  return *c;
}

const std::vector<vantrel_bench::Transcript>& codex_corpus() {
  static const auto* c = new std::vector<vantrel_bench::Transcript>(vantrel_bench::codex_corpus({}));
  return *c;
}

// Parses each line of text separately and drops lines the parser rejects. A final line without a
// newline is still parsed, and a trailing newline adds no empty line, because the loop stops once
// text is empty: "a\nb" and "a\nb\n" both give the lines "a" and "b".
std::vector<json::Value> read_lines(json::Parser& parser, std::string_view text) {
  std::vector<json::Value> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (auto value = parser.parse(line)) records.push_back(std::move(*value));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return records;
}

// Every fact kind of every transcript, written as the upload's JSON, on one core.
void parse_to_json(benchmark::State& state, collector_contracts::enums::AgentSource source,
                   const std::vector<vantrel_bench::Transcript>& transcripts) {
  // The bytes are the raw transcript text summed over the corpus, so the reported throughput is
  // input read per second, not JSON written.
  std::size_t bytes = 0;
  for (const auto& t : transcripts) bytes += t.text.size();
  // Parser, context and output buffer are made once before the timed loop and reused across
  // transcripts, so their setup is not timed.
  json::Parser parser;
  collector_parser::SessionContext context;
  context.vendor_session_id = "bench";
  context.repo_root = "/src/proj";
  std::string out;
  for (auto _ : state) {
    for (const auto& t : transcripts) {
      const auto records = read_lines(parser, t.text);
      const auto facts = collector_parser::assemble::session_facts(source, records, context);
      out.clear();
      collector_contracts::facts::write_json(out, facts);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["corpus_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ClaudeParseToJson(benchmark::State& state) {
  parse_to_json(state, collector_contracts::enums::AgentSource::Claude, corpus());
}
BENCHMARK(BM_ClaudeParseToJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CodexParseToJson(benchmark::State& state) {
  parse_to_json(state, collector_contracts::enums::AgentSource::Codex, codex_corpus());
}
BENCHMARK(BM_CodexParseToJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The JSON parse alone, to show what share of the road it takes.
void BM_ClaudeParseOnly(benchmark::State& state) {
  // Uses the same corpus and byte count as BM_ClaudeParseToJson, leaving out assembly and writing,
  // so the gap between the two is what those steps cost.
  const auto& transcripts = corpus();
  std::size_t bytes = 0;
  for (const auto& t : transcripts) bytes += t.text.size();
  json::Parser parser;
  for (auto _ : state) {
    for (const auto& t : transcripts) {
      const auto records = read_lines(parser, t.text);
      benchmark::DoNotOptimize(records.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ClaudeParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The file events of one apply_patch call naming range(0) files in about 200 bytes each:
// the time per call grows with the patch's length (complexity N is its bytes).
void BM_CodexLargePatchFiles(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const std::string line = vantrel_bench::codex_large_patch_line(files);
  json::Parser parser;
  // The line is parsed once, before timing; only codex_file_facts runs in the loop, and the patch
  // text is read here only to size the counters.
  const auto records = read_lines(parser, line);
  const std::string_view patch =
      json::text(json::get(*json::get(records.at(0), "payload"), "arguments")).value_or("");
  collector_parser::SessionContext context;
  context.vendor_session_id = "bench";
  context.repo_root = "/src/proj";
  for (auto _ : state) {
    const auto facts = collector_parser::emit_codex_files::codex_file_facts(records, context);
    // One file event is expected for each named file; any other count marks the run as an error.
    if (facts.size() != files) state.SkipWithError("the patch's files were not all found");
    benchmark::DoNotOptimize(facts.data());
  }
  // N is the patch length in bytes, not the file count, so the oN fit is against bytes; at about
  // 200 bytes a file, 5000 files come to roughly 1 MB.
  state.SetComplexityN(static_cast<std::int64_t>(patch.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * patch.size()));
  state.counters["patch_MB"] = static_cast<double>(patch.size()) / 1e6;
}
// File counts double from 5000 to 40000, giving the linear fit four sizes spanning a factor of
// eight.
BENCHMARK(BM_CodexLargePatchFiles)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
