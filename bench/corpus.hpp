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
// token counts (some re-emitted) and the assistant's reply. Half the rollouts (those of an
// even seed) call apply_patch as current Codex does, a custom_tool_call whose input is the
// patch, answered by a custom_tool_call_output; the others as a function_call with the
// patch in its JSON arguments, as older rollouts do.
std::vector<Transcript> codex_corpus(const CorpusOptions& options);

std::string codex_transcript(std::uint64_t seed, std::size_t bytes);

// One Codex rollout line: an apply_patch call whose patch changes `files` files, a header
// and a hunk of about 200 bytes each, every third one added and every seventh deleted.
std::string codex_large_patch_line(std::size_t files);

// A Claude Code transcript with the tool mix of real work: Bash (some failing), Read,
// Edit, MultiEdit, Write, Grep, Glob, Task, WebFetch, TodoWrite, their results, and now
// and then a review link. A sidechain transcript is a subagent's (isSidechain, agentId).
std::string claude_tool_mix_transcript(std::uint64_t seed, std::size_t bytes, bool sidechain);

struct HistoryOptions {
  std::size_t bytes = 520ULL * 1024 * 1024;
  std::uint64_t seed = 42;
  double codex_share = 0.25;    // of the bytes
  double subagent_share = 0.1;  // of the Claude Code transcripts
};

// Writes a whole history below `home` (".claude/projects" and ".codex/sessions"), one
// transcript at a time so that writing it holds little memory. Returns its bytes.
std::size_t write_history(const std::string& home, const HistoryOptions& options);

// A Claude Code history whose bytes sit partly in a few large transcripts, as a heavy
// user's does: `large_share` of the bytes in `large_files` transcripts above 1 MiB, the
// largest `largest_bytes`, each next one smaller by a fixed ratio; the rest in
// transcripts of a few hundred KB (100 to 600 KB).
struct LargeFileHistoryOptions {
  std::size_t bytes = 500ULL * 1000 * 1000;
  std::uint64_t seed = 42;
  double large_share = 0.37;
  std::size_t large_files = 62;
  std::size_t largest_bytes = 38ULL * 1000 * 1000;
  double subagent_share = 0.1;  // of the transcripts of a few hundred KB
};

// The sizes of the large transcripts, largest first; they add up to about
// `large_share` of `bytes`.
std::vector<std::size_t> large_file_sizes(const LargeFileHistoryOptions& options);

// Writes such a history below `home` (".claude/projects" only). Returns its bytes.
std::size_t write_large_file_history(const std::string& home, const LargeFileHistoryOptions& options);

}  // namespace vantrel_bench
