// The review-URL scan on 4 MiB of adversarial text: long runs that the pattern's nested
// repetitions would backtrack over, and texts dense with real and refused links.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "collector_parser/emit_pr_links.hpp"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string repeat_to(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

const std::string& text_for(std::int64_t shape) {
  static const std::string texts[] = {
      repeat_to("a/", 4 * kMiB),                        // one endless repository path
      repeat_to("a.b-", 4 * kMiB),                      // one endless host
      repeat_to("host.io/a/b/pull/", 4 * kMiB),         // every pull part without digits
      repeat_to("x.github.com/o/r/pull/1/", 4 * kMiB),  // one refused match spanning all
      repeat_to("github.com/o/r/pull/1 gitlab.com/g/p/-/merge_requests/2\n", 4 * kMiB),  // real links
  };
  return texts[shape];
}

void BM_ReviewUrlScan(benchmark::State& state) {
  const std::string& text = text_for(state.range(0));
  collector_parser::SessionContext context;
  std::size_t links = 0;
  for (auto _ : state) {
    collector_parser::emit_pr_links::LinkCollector collector;
    collector_parser::emit_pr_links::push_links_from_text(
        collector, text, std::nullopt, 0, collector_contracts::enums::Evidence::ToolOutput, context);
    links = collector.facts.size();
    benchmark::DoNotOptimize(collector.facts.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["links"] = static_cast<double>(links);
}
BENCHMARK(BM_ReviewUrlScan)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
