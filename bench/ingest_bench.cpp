// Cost of turning one batch into its request body: compact JSON, then gzip.
#include <benchmark/benchmark.h>

#include "collector_api_client/client.hpp"

namespace {

namespace client = collector_api_client::client;

// Builds an envelope of tool_events identical Bash/git facts, fifty to a session id (events 0–49
// get "session-0", 50–99 "session-1"), with event_at values one millisecond apart.
client::IngestEnvelope batch_of(std::size_t tool_events) {
  client::IngestEnvelope envelope;
  envelope.batch = {collector_contracts::enums::AgentSource::Claude, "desktop-1", "0.1.0", "0.1.0"};
  for (std::size_t i = 0; i < tool_events; ++i) {
    collector_contracts::facts::AgentToolEventFact fact;
    fact.vendor_session_id = "session-" + std::to_string(i / 50);
    fact.tool_name = "Bash";
    fact.command_program = "git";
    fact.event_at = 1700000000000 + static_cast<std::int64_t>(i);
    envelope.facts.tool_events.push_back(std::move(fact));
  }
  return envelope;
}

void BM_SerializeAndGzip(benchmark::State& state) {
  const auto envelope = batch_of(static_cast<std::size_t>(state.range(0)));
  std::size_t json_bytes = 0;
  for (auto _ : state) {
    std::string json;
    client::write_json(json, envelope);
    json_bytes = json.size();
    // Only the JSON is counted in bytes processed, not the gzip output, so the throughput is in
    // uncompressed bytes.
    auto body = client::gzip(json);
    benchmark::DoNotOptimize(body);
  }
  // Multiplies the last iteration's JSON size by the iteration count; each iteration serializes
  // the same envelope.
  state.SetBytesProcessed(static_cast<std::int64_t>(json_bytes) * state.iterations());
}
BENCHMARK(BM_SerializeAndGzip)->Arg(100)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
