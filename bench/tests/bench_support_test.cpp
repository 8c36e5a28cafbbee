// The generated Codex rollouts as the parser reads them, and the process counters the
// benchmarks report.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collector_contracts/json.hpp"
#include "collector_parser/assemble.hpp"
#include "corpus.hpp"
#include "process_counters.hpp"
#include "vantrel_test/golden.hpp"

namespace vantrel_bench {
namespace {

namespace json = collector_contracts::json;

// Every tool call of the rollouts, in either form, gives its tool event, and every
// apply_patch its output's duration and its two file events: the benchmarks parse what
// they generate. Both forms are there, and the same options give the same rollouts.
TEST(CodexCorpus, BothToolCallFormsGiveTheirFacts) {
  const CorpusOptions options{.files = 40, .median_bytes = 32 * 1024, .max_bytes = 256 * 1024};
  const auto corpus = codex_corpus(options);
  collector_parser::SessionContext context;
  context.vendor_session_id = "bench";
  context.repo_root = "/src/proj";
  std::map<std::string, std::size_t> patches;  // by the call's type
  for (const auto& rollout : corpus) {
    SCOPED_TRACE(rollout.name);
    const auto records = vantrel_test::records_in(rollout.text);
    std::set<std::string> calls;
    std::size_t rollout_patches = 0;
    for (const auto& record : records) {
      const json::Value* payload = json::get(record, "payload");
      const auto type = json::text(json::get(payload, "type")).value_or("");
      if (type != "function_call" && type != "custom_tool_call") continue;
      calls.emplace(json::text(json::get(payload, "call_id")).value_or(""));
      if (json::text(json::get(payload, "name")) == "apply_patch") {
        ++patches[std::string(type)];
        ++rollout_patches;
      }
    }
    const auto facts = collector_parser::assemble::session_facts(
        collector_contracts::enums::AgentSource::Codex, records, context);
    std::set<std::string> events;
    for (const auto& event : facts.tool_events) {
      events.emplace(event.tool_use_id.value_or(""));
      if (event.tool_name == "apply_patch") {
        EXPECT_TRUE(event.duration_ms.has_value()) << event.tool_use_id.value_or("");
      }
    }
    EXPECT_EQ(events, calls);
    EXPECT_EQ(facts.file_events.size(), 2 * rollout_patches);
  }
  EXPECT_GT(patches["function_call"], 0u);
  EXPECT_GT(patches["custom_tool_call"], 0u);

  const auto again = codex_corpus(options);
  ASSERT_EQ(again.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) EXPECT_EQ(again[i].text, corpus[i].text) << corpus[i].name;
}

// In MiB and seconds: memory touched and CPU spent show in the counters at their size.
TEST(ProcessCounters, ReadMemoryInMebibytesAndCpuInSeconds) {
  const double peak_before = peak_rss_mb();
  const ProcessCounters before = ProcessCounters::now();

  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t touched = static_cast<std::size_t>(peak_before) * kMiB + 64 * kMiB;
  std::vector<char> memory(touched, 1);
  // Spins until the process's CPU clock, read another way, has moved on by 0.2 s.
  const std::clock_t spin_from = std::clock();
  volatile std::size_t sum = 0;
  while (std::clock() - spin_from < CLOCKS_PER_SEC / 5) {
    for (std::size_t i = 0; i < touched; i += 4096) sum = sum + static_cast<std::size_t>(memory[i]);
  }

  const double peak_after = peak_rss_mb();
  const ProcessCounters after = ProcessCounters::now();
  EXPECT_GE(peak_after, static_cast<double>(touched / kMiB) * 0.95);
  EXPECT_LE(peak_after, peak_before + static_cast<double>(touched / kMiB) + 64);
  const double cpu = (after.user - before.user) + (after.system - before.system);
  EXPECT_GE(cpu, 0.15);
  EXPECT_LE(cpu, 5.0);
  EXPECT_GT(after.faults, before.faults);
}

}  // namespace
}  // namespace vantrel_bench
