/*
 * Builds synthetic JSONL agent transcripts and writes whole histories of them to disk for the
 * benchmarks. Every generator is a pure function of its seed: one std::mt19937_64 drives every
 * word, id, size and branch, so the same options rebuild byte-identical text. Each transcript is
 * appended record by record until its length reaches the requested byte count, so it ends a little
 * past that size. corpus_of() and the history writers draw a size and a fresh seed per file from
 * an outer generator, then hand both to a transcript generator.
 */
#include "corpus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>

namespace vantrel_bench {
namespace {

// Word pool for filler text; several entries contain no spaces, so a picked word is never split.
const char* const kWords[] = {"the",    "build",  "fails", "because", "of",   "missing", "header", "in",
                              "module", "parser", "and",   "then",    "we",   "run",     "tests",  "again",
                              "with",   "cargo",  "npm",   "src/lib", "main", "config",  "value",  "error"};

// Appends random words until the text reaches `bytes`, so the result overshoots by at most one
// word and its separator.
std::string words(std::mt19937_64& rng, std::size_t bytes) {
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (out.size() < bytes) {
    out += kWords[pick(rng)];
    // About one separator in eleven is the two characters backslash and n, a newline already
    // escaped for a JSON string, so the text can be spliced between quotes without quote().
    out += (rng() % 11 == 0) ? "\\n" : " ";
  }
  return out;
}

// Five groups of 8, 4, 4, 4 and 12 lowercase hex digits, each masked from its own draw; the 36
// characters fit the 40-byte buffer.
std::string uuid(std::mt19937_64& rng) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(rng()),
                static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xffff),
                static_cast<unsigned>(rng() & 0xffff),
                static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  return buf;
}

// Maps a second count onto a fixed month, wrapping every 28 days: 90061 gives day 1 and rest 3661,
// printed as day 02, 01:01:01, with the millisecond field 061 taken as seconds modulo 1000.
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

// Returns an object with its closing brace missing; callers append the message fields and close
// it.
std::string envelope(const std::string& session, const std::string& type, const std::string& uuid_text,
                     const std::string& time) {
  return R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/src/proj","sessionId":")" +
         session + R"(","version":"2.0.55","gitBranch":"main","type":")" + type + R"(","uuid":")" +
         uuid_text + R"(","timestamp":")" + time + "\"";
}

}  // namespace

// Each turn is a user prompt, an assistant reply split into one to four records, a tool result
// after each tool_use block, and now and then a snapshot record.
std::string claude_transcript(std::uint64_t seed, std::size_t bytes) {
  std::mt19937_64 rng(seed);
  const std::string session = uuid(rng);
  std::string out;
  // Random start below one million seconds, so files from different seeds get different
  // timestamps.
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
    // Block 0 is always text; blocks 1 to 3, when drawn, are tool_use blocks with ids numbered
    // across the whole file.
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
      // Non-final blocks report 3 output tokens and the final one 200 to 2199, so only the last
      // record of a message id carries the real count.
      out += envelope(session, "assistant", uuid(rng), timestamp(clock)) +
             R"(,"requestId":"req_1","message":{"model":"claude-opus-4-5-20251101","id":")" + message_id +
             R"(","type":"message","role":"assistant","content":[)" + block +
             R"(],"stop_reason":null,"usage":{"input_tokens":3,"cache_creation_input_tokens":1510,)"
             R"("cache_read_input_tokens":20000,"cache_creation":{"ephemeral_5m_input_tokens":1510,)"
             R"("ephemeral_1h_input_tokens":0},"output_tokens":)" +
             std::to_string(last ? 200 + rng() % 2000 : 3) + R"(,"service_tier":"standard"}}})" + "\n";
      // The tool result repeats the same output in content and in toolUseResult.stdout, doubling
      // its bytes.
      if (!tool_id.empty()) {
        // Tool output dominates real transcripts' bytes.
        const std::string output = words(rng, 200 + rng() % 6000);
        out += envelope(session, "user", uuid(rng), timestamp(clock)) +
               R"(,"message":{"role":"user","content":[{"tool_use_id":")" + tool_id +
               R"(","type":"tool_result","content":")" + output + R"(","is_error":false}]},)" +
               R"("toolUseResult":{"stdout":")" + output + R"(","stderr":"","interrupted":false}})" + "\n";
      }
    }
    // One turn in ten appends a snapshot record, which has no session envelope.
    if (rng() % 10 == 0) {
      out += R"({"type":"file-history-snapshot","messageId":")" + uuid(rng) +
             R"(","snapshot":{"trackedFileBackups":{},"timestamp":")" + timestamp(clock) +
             R"("},"isSnapshotUpdate":false})" + "\n";
    }
  }
  return out;
}

namespace {

// Log-normal sizes: median `median_bytes`, a tail that reaches tens of MB.
template <typename Name, typename Make>
std::vector<Transcript> corpus_of(const CorpusOptions& options, Name name, Make make) {
  // Seeds the outer generator only; each file's text comes from a seed drawn here, so the corpus
  // depends only on options.seed.
  std::mt19937_64 rng(options.seed);
  // With mu set to log(median_bytes), exp(mu) is the distribution's median; sigma 1.3 gives the
  // long tail.
  std::lognormal_distribution<double> size(std::log(static_cast<double>(options.median_bytes)), 1.3);
  std::vector<Transcript> corpus;
  corpus.reserve(options.files);
  for (std::size_t i = 0; i < options.files; ++i) {
    // Sizes are held to at least 2 KiB and at most options.max_bytes; std::clamp needs max_bytes
    // to be at least 2048.
    const auto bytes = std::clamp<std::size_t>(static_cast<std::size_t>(size(rng)), 2048, options.max_bytes);
    Transcript t;
    t.name = name(i);
    t.text = make(rng(), bytes);
    corpus.push_back(std::move(t));
  }
  return corpus;
}

}  // namespace

std::vector<Transcript> claude_corpus(const CorpusOptions& options) {
  // Spreads the files over 17 project directories by index modulo 17, each file named by its
  // index.
  return corpus_of(
      options,
      [](std::size_t i) { return "-src-proj" + std::to_string(i % 17) + "/" + std::to_string(i) + ".jsonl"; },
      claude_transcript);
}

namespace {

// A JSON string literal of `text`.
std::string quote(std::string_view text) {
  // Escapes only double quotes, backslashes and newlines: the text say "hi" followed by a newline
  // becomes "say \"hi\"\n" with the quotes around it.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The payload is spliced in unescaped, so it must already be a JSON value.
std::string codex_line(const std::string& time, std::string_view type, const std::string& payload) {
  return R"({"timestamp":")" + time + R"(","type":")" + std::string(type) + R"(","payload":)" + payload +
         "}\n";
}

// total_tokens is input plus output; cached and reasoning counts are not added to it.
std::string token_usage(std::int64_t input, std::int64_t cached, std::int64_t output,
                        std::int64_t reasoning) {
  return R"({"input_tokens":)" + std::to_string(input) + R"(,"cached_input_tokens":)" +
         std::to_string(cached) + R"(,"output_tokens":)" + std::to_string(output) +
         R"(,"reasoning_output_tokens":)" + std::to_string(reasoning) + R"(,"total_tokens":)" +
         std::to_string(input + output) + "}";
}

// Opaque reasoning as Codex stores it: a long base64 run.
std::string encrypted(std::mt19937_64& rng, std::size_t bytes) {
  // 64 characters, so rng() % 64 picks each one with equal chance.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "gAAAAA";
  while (out.size() < bytes) out.push_back(kAlphabet[rng() % 64]);
  return out;
}

// Plain prose: the JSON-escaped "\n" of words() would be doubled by quote().
std::string prose(std::mt19937_64& rng, std::size_t bytes) {
  // Turns each escaped backslash-n pair from words() back into a real newline, so quote() escapes
  // it once instead of escaping the backslash.
  std::string text = words(rng, bytes);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Shell commands picked at random for the exec_command calls.
const char* const kCommands[] = {R"(rg -n "fn parse" src)",
                                 "cargo test --workspace",
                                 "git status --short",
                                 "sed -n 1,200p src/lib.rs",
                                 "ls -la src",
                                 "npm run build",
                                 "git diff --stat",
                                 "cat Cargo.toml"};

// A fixed JSON array spliced into every session_meta record as its dynamic_tools.
const char* const kDynamicTools =
    R"([{"name":"lookup_ticket","description":"Find a ticket","inputSchema":{"type":"object",)"
    R"("properties":{"id":{"type":"integer"}}}},{"name":"deploy","description":"Ship it",)"
    R"("inputSchema":{"type":"object","properties":{}}}])";

}  // namespace

// The first line is a session_meta record; each turn then adds a turn context, a user message, one
// to five reasoning and tool steps with token counts, and the reply, until the text reaches
// `bytes`.
std::string codex_transcript(std::uint64_t seed, std::size_t bytes) {
  std::mt19937_64 rng(seed);
  // Half the rollouts are current Codex's, which calls apply_patch as a custom tool whose
  // input is the patch itself; the others call it as a function with the patch in JSON
  // arguments, as older rollouts do. Taken from the seed, not drawn, so that the form
  // changes nothing else a rollout holds.
  const bool custom_tools = seed % 2 == 0;
  std::int64_t clock = static_cast<std::int64_t>(rng() % 1000000);
  // About 12 KB of instruction prose makes the first line long in every rollout, whatever the size
  // requested.
  std::string out = codex_line(
      timestamp(clock), "session_meta",
      R"({"id":")" + uuid(rng) + R"(","timestamp":")" + timestamp(clock) +
          R"(","cwd":"/src/proj","originator":"codex_cli_rs","cli_version":"0.60.0","base_instructions":{"text":)" +
          quote(prose(rng, 12000)) + R"(},"dynamic_tools":)" + kDynamicTools +
          R"(,"git":{"commit_hash":"0123456789abcdef0123456789abcdef01234567","branch":"main",)"
          R"("repository_url":"git@github.com:acme/proj.git"}})");
  // Running totals across the whole rollout, reported in each token_count record.
  std::int64_t input = 0;
  std::int64_t cached = 0;
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
  int call = 0;
  while (out.size() < bytes) {
    clock += 5;
    out += codex_line(
        timestamp(clock), "turn_context",
        R"({"cwd":"/src/proj","approval_policy":"on-request","sandbox_policy":{"mode":"workspace-write"},)"
        R"("model":"gpt-5-codex","effort":"medium","summary":"auto"})");
    out += codex_line(timestamp(clock), "response_item",
                      R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" +
                          quote(prose(rng, 80 + rng() % 400)) + "}]}");
    // One to five steps per turn; each step is one reasoning record, one tool call with its
    // output, and one token count.
    const int steps = 1 + static_cast<int>(rng() % 5);
    for (int step = 0; step < steps; ++step) {
      clock += 2;
      out += codex_line(timestamp(clock), "response_item",
                        R"({"type":"reasoning","summary":[{"type":"summary_text","text":)" +
                            quote(prose(rng, 120)) + R"(}],"content":null,"encrypted_content":")" +
                            encrypted(rng, 1000 + rng() % 3000) + "\"}");
      // Quoted once here, so it is spliced as a JSON string literal wherever the call and its
      // output name it.
      const std::string call_id = quote("call_" + std::to_string(++call));
      // One step in eight applies a patch; the rest run a shell command.
      if (rng() % 8 == 0) {
        const std::string patch = "*** Begin Patch\n*** Update File: src/lib.rs\n@@\n-" + prose(rng, 200) +
                                  "\n+" + prose(rng, 200) + "\n*** Add File: src/new" + std::to_string(call) +
                                  ".rs\n+fn main() {}\n*** End Patch\n";
        const std::string result =
            quote(R"({"output":"Success. Updated the following files:\nM src/lib.rs\n",)"
                  R"("metadata":{"exit_code":0}})");
        if (custom_tools) {
          out += codex_line(timestamp(clock), "response_item",
                            R"({"type":"custom_tool_call","status":"completed","call_id":)" + call_id +
                                R"(,"name":"apply_patch","input":)" + quote(patch) + "}");
          out += codex_line(
              timestamp(clock + 1), "response_item",
              R"({"type":"custom_tool_call_output","call_id":)" + call_id + R"(,"output":)" + result + "}");
        } else {
          // In the function form the patch is quoted inside an object that is itself quoted, so
          // its newlines arrive escaped twice in the line.
          out +=
              codex_line(timestamp(clock), "response_item",
                         R"({"type":"function_call","name":"apply_patch","arguments":)" +
                             quote(R"({"input":)" + quote(patch) + "}") + R"(,"call_id":)" + call_id + "}");
          out += codex_line(
              timestamp(clock + 1), "response_item",
              R"({"type":"function_call_output","call_id":)" + call_id + R"(,"output":)" + result + "}");
        }
      } else {
        // One command in ten is marked failing: exit code 1 in its output and a shorter body.
        const bool failing = rng() % 10 == 0;
        const std::string command = kCommands[rng() % std::size(kCommands)];
        out += codex_line(timestamp(clock), "response_item",
                          R"({"type":"function_call","name":"exec_command","arguments":)" +
                              quote(R"({"cmd":)" + quote(command) + R"(,"workdir":"/src/proj"})") +
                              R"(,"call_id":)" + call_id + "}");
        // Tool output dominates real rollouts' bytes; a failing one is short.
        const std::string body = prose(rng, failing ? 200 + rng() % 1500 : 200 + rng() % 8000);
        out += codex_line(
            timestamp(clock + 1), "response_item",
            R"({"type":"function_call_output","call_id":)" + call_id + R"(,"output":)" +
                quote(std::string("Chunk ID: 4f1e\nWall time: 0.4 seconds\nProcess exited with code ") +
                      (failing ? "1" : "0") + "\nOriginal token count: 120\nOutput:\n" + body) +
                "}");
      }
      // One model call: the cumulative totals grow; Codex now and then writes a count twice.
      const std::int64_t call_input = 4000 + static_cast<std::int64_t>(rng() % 20000);
      // An input of 10000 gives 7500 cached; an output of 300 adds 100 reasoning tokens, as the
      // reasoning share is output / 3.
      const std::int64_t call_cached = call_input * 3 / 4;
      const std::int64_t call_output = 50 + static_cast<std::int64_t>(rng() % 900);
      input += call_input;
      cached += call_cached;
      output += call_output;
      reasoning += call_output / 3;
      const std::string count = codex_line(
          timestamp(clock + 1), "event_msg",
          R"({"type":"token_count","info":{"total_token_usage":)" +
              token_usage(input, cached, output, reasoning) + R"(,"last_token_usage":)" +
              token_usage(call_input, call_cached, call_output, call_output / 3) +
              R"(,"model_context_window":272000},"rate_limits":{"primary":{"used_percent":3.0}}})");
      out += count;
      // The same record is written again one time in four, so a reader sees repeated cumulative
      // totals.
      if (rng() % 4 == 0) out += count;
    }
    std::string reply_text = prose(rng, 100 + rng() % 800);
    // One reply in twenty ends with a pull request link numbered by the last call id.
    if (rng() % 20 == 0)
      reply_text += " Opened https://github.com/acme/proj/pull/" + std::to_string(call) + ".";
    const std::string reply = quote(reply_text);
    // The reply text is written twice, once as an agent_message event and once as an assistant
    // message item.
    out +=
        codex_line(timestamp(clock + 2), "event_msg", R"({"type":"agent_message","message":)" + reply + "}");
    out += codex_line(
        timestamp(clock + 2), "response_item",
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":)" + reply + "}]}");
  }
  return out;
}

// Builds one apply_patch function_call line touching `files` files; the generator is seeded with
// the file count, so each count always yields the same line.
std::string codex_large_patch_line(std::size_t files) {
  std::mt19937_64 rng(files);
  std::string patch = "*** Begin Patch\n";
  for (std::size_t i = 0; i < files; ++i) {
    // Index 6 modulo 7 deletes, else index 2 modulo 3 adds, else updates: indices 0, 1, 2, 5 and 6
    // give Update, Update, Add, Add and Delete.
    const char* verb = i % 7 == 6 ? "Delete" : i % 3 == 2 ? "Add" : "Update";
    // Fifty files share each module directory, so the paths spread over files / 50 rounded up
    // directories.
    patch += "*** " + std::string(verb) + " File: src/module" + std::to_string(i / 50) + "/file" +
             std::to_string(i) + ".rs\n@@\n-" + prose(rng, 70) + "\n+" + prose(rng, 70) + "\n";
  }
  patch += "*** End Patch\n";
  // The whole patch goes into a single line with a fixed timestamp and call id.
  return codex_line(timestamp(1700000000), "response_item",
                    R"({"type":"function_call","name":"apply_patch","arguments":)" +
                        quote(R"({"input":)" + quote(patch) + "}") + R"(,"call_id":"call_1"})");
}

std::vector<Transcript> codex_corpus(const CorpusOptions& options) {
  return corpus_of(
      options,
      [](std::size_t i) {
        char day[8];
        // Day directories cycle from 01 to 28 by file index.
        std::snprintf(day, sizeof day, "%02zu", 1 + i % 28);
        return std::string("2025/11/") + day + "/rollout-" + std::to_string(i) + ".jsonl";
      },
      codex_transcript);
}

namespace {

// A tool the mixed transcripts can call, with its input JSON and its failure rate.
struct ClaudeTool {
  const char* name;
  const char* input;
  // When nonzero, a call fails when rng() % fail_one_in is 0, about one call in fail_one_in.
  int fail_one_in;  // 0: never fails
};

// Inputs as the agent writes them; a tool result's bytes dominate.
const ClaudeTool kClaudeTools[] = {
    {"Bash", R"({"command":"cargo test --workspace","description":"run tests"})", 6},
    {"Bash", R"({"command":"git status --short && git diff --stat"})", 0},
    {"Read", R"({"file_path":"/src/proj/src/lib.rs"})", 0},
    {"Read", R"({"file_path":"/src/proj/src/parser.rs","offset":120,"limit":80})", 12},
    {"Edit", R"({"file_path":"/src/proj/src/main.rs","old_string":"let x = 1;","new_string":"let x = 2;"})",
     8},
    {"MultiEdit", R"({"file_path":"/src/proj/src/cursor.rs","edits":[{"old_string":"a","new_string":"b"}]})",
     0},
    {"Write", R"({"file_path":"/src/proj/docs/notes.md","content":"# Notes\nsee the parser"})", 0},
    {"Grep", R"({"pattern":"fn parse","path":"/src/proj/src","output_mode":"content","-n":true})", 0},
    {"Glob", R"({"pattern":"**/*.rs","path":"/src/proj"})", 0},
    {"Task",
     R"({"description":"explore parser","prompt":"find where records are read","subagent_type":"Explore"})",
     0},
    {"WebFetch", R"({"url":"https://docs.rs/serde/latest/serde/","prompt":"summarise"})", 5},
    {"TodoWrite", R"({"todos":[{"content":"fix the build","status":"in_progress","activeForm":"fixing"}]})",
     0},
};

}  // namespace

// Like claude_transcript, but tool calls are drawn from kClaudeTools, some fail, and a sidechain
// file marks every record as a subagent's.
std::string claude_tool_mix_transcript(std::uint64_t seed, std::size_t bytes, bool sidechain) {
  std::mt19937_64 rng(seed);
  const std::string session = uuid(rng);
  // An agentId of eight uuid characters is drawn only for sidechains, so the same seed gives
  // different text with and without it.
  const std::string agent = sidechain ? R"(,"agentId":")" + uuid(rng).substr(0, 8) + "\"" : std::string();
  // Each call draws a fresh record uuid from rng, so the order of head() calls fixes the rest of
  // the file.
  const auto head = [&](const char* type, std::int64_t clock) {
    return std::string(R"({"parentUuid":null,"isSidechain":)") + (sidechain ? "true" : "false") + agent +
           R"(,"userType":"external","cwd":"/src/proj","sessionId":")" + session +
           R"(","version":"2.0.55","gitBranch":"main","type":")" + type + R"(","uuid":")" + uuid(rng) +
           R"(","timestamp":")" + timestamp(clock) + "\"";
  };
  std::string out;
  std::int64_t clock = static_cast<std::int64_t>(rng() % 1000000);
  int tool = 0;
  while (out.size() < bytes) {
    clock += 3;
    out += head("user", clock) + R"(,"message":{"role":"user","content":")" + words(rng, 80 + rng() % 400) +
           "\"}}\n";
    // A streamed reply: one record per content block, sharing the message id.
    const std::string message_id = "msg_" + uuid(rng);
    const int blocks = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < blocks; ++b) {
      clock += 1;
      const bool last = b == blocks - 1;
      std::string block;
      const ClaudeTool* used = nullptr;
      std::string tool_id;
      if (b == 0) {
        std::string text = words(rng, 100 + rng() % 600);
        // One text block in 25 ends with a pull request link.
        if (rng() % 25 == 0)
          text += " Opened https://github.com/acme/proj/pull/" + std::to_string(rng() % 5000);
        block = R"({"type":"text","text":")" + text + "\"}";
      } else {
        used = &kClaudeTools[rng() % std::size(kClaudeTools)];
        // The seed modulo 100000 goes into the id, so tool ids differ between files and not only
        // within one.
        tool_id = "toolu_" + std::to_string(seed % 100000) + "_" + std::to_string(++tool);
        block = R"({"type":"tool_use","id":")" + tool_id + R"(","name":")" + used->name + R"(","input":)" +
                used->input + "}";
      }
      out += head("assistant", clock) +
             R"(,"requestId":"req_1","message":{"model":"claude-opus-4-5-20251101","id":")" + message_id +
             R"(","type":"message","role":"assistant","content":[)" + block +
             R"(],"stop_reason":null,"usage":{"input_tokens":3,"cache_creation_input_tokens":1510,)"
             R"("cache_read_input_tokens":20000,"cache_creation":{"ephemeral_5m_input_tokens":1510,)"
             R"("ephemeral_1h_input_tokens":0},"output_tokens":)" +
             std::to_string(last ? 200 + rng() % 2000 : 3) + R"(,"service_tier":"standard"}}})" + "\n";
      if (used != nullptr) {
        // The fail_one_in check comes first, so a tool that never fails takes no modulo by zero
        // and no draw.
        const bool fails = used->fail_one_in != 0 && rng() % used->fail_one_in == 0;
        const std::string output =
            fails ? "Error: exit code 1\\n" + words(rng, 100 + rng() % 600) : words(rng, 200 + rng() % 6000);
        out += head("user", clock) + R"(,"message":{"role":"user","content":[{"tool_use_id":")" + tool_id +
               R"(","type":"tool_result","content":")" + output + R"(","is_error":)" +
               (fails ? "true" : "false") + R"(}]},"toolUseResult":{"stdout":")" + output +
               R"(","stderr":"","interrupted":false}})" + "\n";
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

std::size_t write_history(const std::string& home, const HistoryOptions& options) {
  namespace fs = std::filesystem;
  std::mt19937_64 rng(options.seed);
  // Sizes have a median of 100 KiB and are clamped to between 2 KiB and 32 MiB by next_size().
  std::lognormal_distribution<double> size(std::log(100.0 * 1024), 1.3);
  // With 100 MB and a share of 0.3, rollouts are written until 30 MB is reached, and the mixed
  // transcripts fill the rest.
  const auto codex_bytes = static_cast<std::size_t>(static_cast<double>(options.bytes) * options.codex_share);
  std::size_t written = 0;
  // Counts the bytes handed to the stream; directories are created on demand.
  const auto put = [&](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    written += text.size();
  };
  const auto next_size = [&] {
    return std::clamp<std::size_t>(static_cast<std::size_t>(size(rng)), 2048, 32 * 1024 * 1024);
  };
  // Each loop writes its last file in full, so the running total ends past its target by up to one
  // file.
  for (std::size_t i = 0; written < codex_bytes; ++i) {
    char day[8];
    std::snprintf(day, sizeof day, "%02zu", 1 + i % 28);
    put(fs::path(home) / ".codex/sessions/2025/11" / day / ("rollout-" + std::to_string(i) + ".jsonl"),
        codex_transcript(rng(), next_size()));
  }
  std::bernoulli_distribution subagent(options.subagent_share);
  for (std::size_t i = 0; written < options.bytes; ++i) {
    const fs::path dir = fs::path(home) / ".claude/projects" / ("-src-proj" + std::to_string(i % 17));
    // File 0 is never a subagent, and the short-circuit skips the draw for it.
    const bool sidechain = i > 0 && subagent(rng);
    // A subagent file is nested under a directory named after the previous index, inside the
    // project directory for its own index.
    const fs::path path =
        sidechain ? dir / std::to_string(i - 1) / "subagents" / ("agent-" + std::to_string(i) + ".jsonl")
                  : dir / (std::to_string(i) + ".jsonl");
    put(path, claude_tool_mix_transcript(rng(), next_size(), sidechain));
  }
  // Total bytes of all files written, which is at least options.bytes.
  return written;
}

std::vector<std::size_t> large_file_sizes(const LargeFileHistoryOptions& options) {
  // A size below this floor is raised to it.
  constexpr double kFloor = 1024.0 * 1024 * 1.05;  // every one above 1 MiB
  const double total = static_cast<double>(options.bytes) * options.large_share;
  // A geometric run starting at largest_bytes and shrinking by `ratio` per file, each term raised
  // to the floor.
  const auto sizes_for = [&](double ratio) {
    std::vector<std::size_t> sizes;
    double size = static_cast<double>(options.largest_bytes);
    for (std::size_t i = 0; i < options.large_files; ++i) {
      sizes.push_back(static_cast<std::size_t>(std::max(size, kFloor)));
      size *= ratio;
    }
    return sizes;
  };
  const auto sum = [](const std::vector<std::size_t>& sizes) {
    double s = 0;
    for (const std::size_t size : sizes) s += static_cast<double>(size);
    return s;
  };
  // The ratio whose sizes add up to the share: the sum grows with the ratio.
  double low = 0.0;
  double high = 1.0;
  // Sixty halvings of the range 0 to 1 narrow the ratio far below one byte's effect, keeping `low`
  // on the side whose sum is below the total.
  for (int i = 0; i < 60; ++i) {
    const double mid = (low + high) / 2;
    (sum(sizes_for(mid)) < total ? low : high) = mid;
  }
  // For a largest of 64 MiB, three files and a total of 112 MiB, the ratio tends to 0.5, giving
  // 64, 32 and 16 MiB; if even ratio 0 overshoots, the rest all sit at the floor.
  return sizes_for(low);
}

std::size_t write_large_file_history(const std::string& home, const LargeFileHistoryOptions& options) {
  namespace fs = std::filesystem;
  std::mt19937_64 rng(options.seed);
  std::size_t written = 0;
  std::size_t index = 0;
  const auto put = [&](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    written += text.size();
  };
  const auto project = [&](std::size_t i) {
    return fs::path(home) / ".claude/projects" / ("-src-proj" + std::to_string(i % 17));
  };
  // Large files come first and take indices 0 upward, and none is a subagent.
  for (const std::size_t size : large_file_sizes(options)) {
    const std::size_t i = index++;
    put(project(i) / (std::to_string(i) + ".jsonl"), claude_tool_mix_transcript(rng(), size, false));
  }
  // Every other file is 100 to 600 thousand bytes, drawn uniformly, written until the total
  // reaches options.bytes.
  std::uniform_int_distribution<std::size_t> small(100 * 1000, 600 * 1000);
  std::bernoulli_distribution subagent(options.subagent_share);
  while (written < options.bytes) {
    const std::size_t i = index++;
    // Unlike write_history, this draw is made even for the first small file.
    const bool sidechain = subagent(rng);
    const fs::path path = sidechain ? project(i) / std::to_string(i - 1) / "subagents" /
                                          ("agent-" + std::to_string(i) + ".jsonl")
                                    : project(i) / (std::to_string(i) + ".jsonl");
    put(path, claude_tool_mix_transcript(rng(), small(rng), sidechain));
  }
  return written;
}

}  // namespace vantrel_bench
