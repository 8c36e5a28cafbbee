// Synthetic Claude Code and Codex histories shaped like real ones: many transcripts with a
// median near 100 KB and a long tail, each line a record as the agent writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel_bench {

struct CorpusOptions {
  std::size_t files = 200;
  std::uint64_t seed = 42;
  std::size_t median_bytes = 100 * 1024;
  std::size_t max_bytes = 32 * 1024 * 1024;
};

struct Transcript {
  std::string name;  // relative path, e.g. "-src-proj3/<uuid>.jsonl"
  std::string text;  // JSON Lines
};

// Deterministic for a given seed.
std::vector<Transcript> claude_corpus(const CorpusOptions& options);

// One transcript of roughly `bytes` bytes.
std::string claude_transcript(std::uint64_t seed, std::size_t bytes);

// Codex rollouts ("2025/11/DD/rollout-<n>.jsonl"): a session_meta with base instructions
// and dynamic tools, then turns of turn_context, user message, reasoning, exec_command
// calls with their outputs (now and then a failing one), an apply_patch now and then,
// token counts (some re-emitted) and the assistant's reply.
std::vector<Transcript> codex_corpus(const CorpusOptions& options);

std::string codex_transcript(std::uint64_t seed, std::size_t bytes);

}  // namespace vantrel_bench
