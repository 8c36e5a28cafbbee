#include "corpus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace vantrel_bench {
namespace {

const char* const kWords[] = {"the",    "build",  "fails", "because", "of",   "missing", "header", "in",
                              "module", "parser", "and",   "then",    "we",   "run",     "tests",  "again",
                              "with",   "cargo",  "npm",   "src/lib", "main", "config",  "value",  "error"};

std::string words(std::mt19937_64& rng, std::size_t bytes) {
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (out.size() < bytes) {
    out += kWords[pick(rng)];
    out += (rng() % 11 == 0) ? "\\n" : " ";
  }
  return out;
}

std::string uuid(std::mt19937_64& rng) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(rng()),
                static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xffff),
                static_cast<unsigned>(rng() & 0xffff),
                static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  return buf;
}

std::string timestamp(std::int64_t seconds) {
  const std::int64_t day = seconds / 86400;
  const std::int64_t rest = seconds % 86400;
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-11-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(1 + day % 28), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                static_cast<long long>(seconds % 1000));
  return buf;
}

std::string envelope(const std::string& session, const std::string& type, const std::string& uuid_text,
                     const std::string& time) {
  return R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/src/proj","sessionId":")" +
         session + R"(","version":"2.0.55","gitBranch":"main","type":")" + type + R"(","uuid":")" +
         uuid_text + R"(","timestamp":")" + time + "\"";
}

}  // namespace

std::string claude_transcript(std::uint64_t seed, std::size_t bytes) {
  std::mt19937_64 rng(seed);
  const std::string session = uuid(rng);
  std::string out;
  std::int64_t clock = static_cast<std::int64_t>(rng() % 1000000);
  int tool = 0;
  while (out.size() < bytes) {
    clock += 3;
    // A user prompt.
    out += envelope(session, "user", uuid(rng), timestamp(clock)) +
           R"(,"message":{"role":"user","content":")" + words(rng, 80 + rng() % 400) + "\"}}\n";
    // One reply as one record per content block, sharing the message id; the last
    // block carries the final output count.
    const std::string message_id = "msg_" + uuid(rng);
    const int blocks = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < blocks; ++b) {
      clock += 1;
      const bool last = b == blocks - 1;
      std::string block;
      std::string tool_id;
      if (b == 0) {
        block = R"({"type":"text","text":")" + words(rng, 100 + rng() % 600) + "\"}";
      } else {
        tool_id = "toolu_" + std::to_string(++tool);
        block = R"({"type":"tool_use","id":")" + tool_id +
                R"(","name":"Bash","input":{"command":"cargo test --workspace","description":"run tests"}})";
      }
      out += envelope(session, "assistant", uuid(rng), timestamp(clock)) +
             R"(,"requestId":"req_1","message":{"model":"claude-opus-4-5-20251101","id":")" + message_id +
             R"(","type":"message","role":"assistant","content":[)" + block +
             R"(],"stop_reason":null,"usage":{"input_tokens":3,"cache_creation_input_tokens":1510,)"
             R"("cache_read_input_tokens":20000,"cache_creation":{"ephemeral_5m_input_tokens":1510,)"
             R"("ephemeral_1h_input_tokens":0},"output_tokens":)" +
             std::to_string(last ? 200 + rng() % 2000 : 3) + R"(,"service_tier":"standard"}}})" + "\n";
      if (!tool_id.empty()) {
        // Tool output dominates real transcripts' bytes.
        const std::string output = words(rng, 200 + rng() % 6000);
        out += envelope(session, "user", uuid(rng), timestamp(clock)) +
               R"(,"message":{"role":"user","content":[{"tool_use_id":")" + tool_id +
               R"(","type":"tool_result","content":")" + output + R"(","is_error":false}]},)" +
               R"("toolUseResult":{"stdout":")" + output + R"(","stderr":"","interrupted":false}})" + "\n";
      }
    }
    if (rng() % 10 == 0) {
      out += R"({"type":"file-history-snapshot","messageId":")" + uuid(rng) +
             R"(","snapshot":{"trackedFileBackups":{},"timestamp":")" + timestamp(clock) +
             R"("},"isSnapshotUpdate":false})" + "\n";
    }
  }
  return out;
}

std::vector<Transcript> claude_corpus(const CorpusOptions& options) {
  std::mt19937_64 rng(options.seed);
  // Log-normal sizes: median `median_bytes`, a tail that reaches tens of MB.
  std::lognormal_distribution<double> size(std::log(static_cast<double>(options.median_bytes)), 1.3);
  std::vector<Transcript> corpus;
  corpus.reserve(options.files);
  for (std::size_t i = 0; i < options.files; ++i) {
    const auto bytes = std::clamp<std::size_t>(static_cast<std::size_t>(size(rng)), 2048, options.max_bytes);
    Transcript t;
    t.name = "-src-proj" + std::to_string(i % 17) + "/" + std::to_string(i) + ".jsonl";
    t.text = claude_transcript(rng(), bytes);
    corpus.push_back(std::move(t));
  }
  return corpus;
}

}  // namespace vantrel_bench
