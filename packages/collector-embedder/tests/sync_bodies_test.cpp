// The request bodies of whole cycles over a fixed generated history, pinned by digest:
// how the cycle schedules its work (threads, windows, batching) must never change a
// byte of what it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "collector_contracts/hash.hpp"
#include "collector_embedder/connection.hpp"
#include "collector_embedder/sources.hpp"
#include "collector_embedder/sync.hpp"
#include "editor_store.hpp"
#include "vantrel_test/env.hpp"
#include "vantrel_test/files.hpp"
#include "vantrel_test/ingest_server.hpp"
#include "vantrel_test/samples.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace collector_embedder::sync {
namespace {

namespace fs = std::filesystem;

// The cycle's clock in milliseconds. Every mtime and `createdAt` in the history is placed relative
// to it, within the `Year` window used below.
constexpr std::int64_t kNow = 1'764'000'000'000;  // 2025-11-24

// Appends random vocabulary words, each followed by a space, until at least `bytes` long, so the
// result can overshoot by one word. Some entries are non-ASCII, and some are already JSON escape
// sequences, so the generated JSON stays valid while escaping is exercised. The output is fixed
// for a given rng state.
std::string words(std::mt19937_64& rng, std::size_t bytes) {
  static const char* const kWords[] = {"the",  "build", "fails", "because", "header", "module",   "parser",
                                       "then", "tests", "again", "src/lib", "config", "value",    "error",
                                       "é",    "naïve", "日本",  "\\n",     "\\t",    "\\\"q\\\""};
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng() % std::size(kWords)];
    out += ' ';
  }
  return out;
}

// Turns a second count into a November timestamp: day is `1 + seconds/86400 % 28`, so it stays
// between 1 and 28, and the milliseconds are `seconds*7 % 1000`. For example, 90061 gives
// "2025-11-02T01:01:01.427Z".
std::string stamp(std::int64_t seconds) {
  // The format always yields 24 characters plus the terminator, so 40 bytes is enough.
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-11-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(1 + seconds / 86400 % 28), static_cast<long long>(seconds / 3600 % 24),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                static_cast<long long>(seconds * 7 % 1000));
  return buf;
}

// A tool call and its result, as Claude Code writes them; every common tool, some failing.
struct ToolShape {
  const char* name;
  const char* input;
  // When set, the result line starts with an error text and carries `is_error` true.
  bool fails;
};
const ToolShape kClaudeTools[] = {
    {"Bash", R"({"command":"cargo test --workspace","description":"run tests"})", false},
    {"Bash", R"({"command":"npm run build"})", true},
    {"Read", R"({"file_path":"/src/proj/src/lib.rs"})", false},
    {"Read", R"({"file_path":"/etc/hosts","offset":3,"limit":20})", true},
    {"Edit", R"({"file_path":"/src/proj/src/main.rs","old_string":"a","new_string":"b"})", false},
    {"Write", R"({"file_path":"/src/proj/docs/notes.md","content":"token sk-live-abcdef0123456789abcdef"})",
     false},
    {"MultiEdit", R"({"file_path":"/src/proj/src/x.rs","edits":[{"old_string":"x","new_string":"y"}]})",
     false},
    {"Grep", R"({"pattern":"fn parse","path":"/src/proj/src","output_mode":"content"})", false},
    {"Glob", R"({"pattern":"**/*.rs","path":"/src/proj"})", false},
    {"Task", R"({"description":"explore","prompt":"find the parser","subagent_type":"Explore"})", false},
    {"WebFetch", R"({"url":"https://example.com/doc","prompt":"summarise"})", true},
    {"TodoWrite", R"({"todos":[{"content":"fix","status":"pending"}]})", false},
};

// Builds a Claude JSONL transcript from the seed until it reaches at least `bytes`. Each round
// writes one user prompt, then 1 to 4 assistant lines that share one message id. The first of
// these holds a text block and the rest hold tool_use blocks, each followed by its tool_result
// user line. With `sidechain`, every line is marked as a sidechain and carries an `agentId`.
std::string claude_transcript(std::uint64_t seed, std::size_t bytes, bool sidechain) {
  std::mt19937_64 rng(seed);
  const std::string session = "sess-" + std::to_string(seed);
  std::string out;
  // Starting the clock at `seed % 100000` seconds gives different transcripts different
  // timestamps.
  std::int64_t clock = static_cast<std::int64_t>(seed % 100000);
  int tool = 0;
  // `head` draws one rng value for each line's uuid. Every call shifts all later random output, so
  // reordering any generator call changes the bytes and the pinned digests.
  const auto head = [&](const char* type) {
    return std::string(R"({"parentUuid":null,"isSidechain":)") + (sidechain ? "true" : "false") +
           (sidechain ? R"(,"agentId":"a)" + std::to_string(seed) + "\"" : std::string()) +
           R"(,"cwd":"/src/proj","sessionId":")" + session +
           R"(","version":"2.0.55","gitBranch":"main","type":")" + type + R"(","uuid":"u)" +
           std::to_string(rng()) + R"(","timestamp":")" + stamp(clock) + "\"";
  };
  while (out.size() < bytes) {
    clock += 3;
    out +=
        head("user") + R"(,"message":{"role":"user","content":")" + words(rng, 40 + rng() % 300) + "\"}}\n";
    const std::string message_id = "msg_" + std::to_string(rng());
    const int blocks = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < blocks; ++b) {
      ++clock;
      std::string block;
      const ToolShape* shape = nullptr;
      std::string tool_id;
      if (b == 0) {
        std::string text = words(rng, 50 + rng() % 400);
        if (rng() % 7 == 0) text += " see https://github.com/acme/proj/pull/" + std::to_string(rng() % 900);
        block = R"({"type":"text","text":")" + text + "\"}";
      } else {
        shape = &kClaudeTools[rng() % std::size(kClaudeTools)];
        // The counter is per transcript and the seed is prefixed, so tool ids are unique across
        // the history.
        tool_id = "toolu_" + std::to_string(seed) + "_" + std::to_string(++tool);
        block = R"({"type":"tool_use","id":")" + tool_id + R"(","name":")" + shape->name + R"(","input":)" +
                shape->input + "}";
      }
      out += head("assistant") + R"(,"requestId":"req_)" + std::to_string(clock) +
             R"(","message":{"model":"claude-opus-4-5-20251101","id":")" + message_id +
             R"(","type":"message","role":"assistant","content":[)" + block +
             R"(],"usage":{"input_tokens":3,"cache_creation_input_tokens":)" + std::to_string(rng() % 2000) +
             R"(,"cache_read_input_tokens":20000,"output_tokens":)" +
             std::to_string(b == blocks - 1 ? 100 + rng() % 900 : 3) + "}}}\n";
      if (shape != nullptr) {
        // The same output appears twice: in the `tool_result` content and in
        // `toolUseResult.stdout`.
        const std::string output = words(rng, 60 + rng() % 2500);
        out += head("user") + R"(,"message":{"role":"user","content":[{"tool_use_id":")" + tool_id +
               R"(","type":"tool_result","content":")" + (shape->fails ? "Error: exit code 1 " : "") +
               output + R"(","is_error":)" + (shape->fails ? "true" : "false") +
               R"(}]},"toolUseResult":{"stdout":")" + output + R"(","stderr":"","interrupted":false}})" +
               "\n";
      }
    }
  }
  return out;
}

// The payload is inserted verbatim, so callers must pass ready-made JSON.
std::string codex_line(std::int64_t clock, const char* type, const std::string& payload) {
  return R"({"timestamp":")" + stamp(clock) + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

// Builds a Codex rollout: one `session_meta` line, then rounds until `bytes` is reached. Each
// round holds a turn context, a user message, one function call (`apply_patch` about one time in
// four, otherwise `exec_command`), its output, a `token_count` event and an assistant reply.
std::string codex_transcript(std::uint64_t seed, std::size_t bytes) {
  std::mt19937_64 rng(seed);
  std::int64_t clock = static_cast<std::int64_t>(seed % 100000);
  std::string out = codex_line(
      clock, "session_meta",
      R"({"id":"codex-)" + std::to_string(seed) +
          R"(","cwd":"/src/proj","originator":"codex_cli_rs","cli_version":"0.60.0","base_instructions":)"
          R"({"text":"be brief"},"dynamic_tools":[{"name":"deploy","description":"Ship","inputSchema":{}}],)"
          R"("git":{"commit_hash":"0123456789abcdef0123456789abcdef01234567","branch":"main",)"
          R"("repository_url":"git@github.com:acme/proj.git"}})");
  std::int64_t total_in = 0;
  std::int64_t total_out = 0;
  int call = 0;
  while (out.size() < bytes) {
    clock += 5;
    out += codex_line(clock, "turn_context", R"({"cwd":"/src/proj","model":"gpt-5-codex"})");
    out += codex_line(clock, "response_item",
                      R"({"type":"message","role":"user","content":[{"type":"input_text","text":")" +
                          words(rng, 40 + rng() % 200) + "\"}]}");
    // The id includes its quotes, so it drops straight into the JSON as a string value.
    const std::string id = "\"call_" + std::to_string(seed) + "_" + std::to_string(++call) + "\"";
    if (rng() % 4 == 0) {
      out += codex_line(clock, "response_item",
                        R"({"type":"function_call","name":"apply_patch","arguments":"{\"input\":\"*** Begin )"
                        R"(Patch\n*** Update File: src/lib.rs\n@@\n-a\n+b\n*** End Patch\n\"}","call_id":)" +
                            id + "}");
    } else {
      out += codex_line(clock, "response_item",
                        R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"rg -n fn )"
                        R"(src\",\"workdir\":\"/src/proj\"}","call_id":)" +
                            id + "}");
    }
    out += codex_line(clock + 1, "response_item",
                      R"({"type":"function_call_output","call_id":)" + id +
                          R"(,"output":"Process exited with code )" + std::to_string(rng() % 5 == 0) +
                          R"(\nOutput:\n)" + words(rng, 50 + rng() % 1500) + "\"}");
    const std::int64_t in = 1000 + static_cast<std::int64_t>(rng() % 9000);
    const std::int64_t outp = 10 + static_cast<std::int64_t>(rng() % 900);
    // The totals accumulate across turns, while `last_token_usage` holds only this turn's `in` and
    // `outp`; each `total_tokens` is the sum of its pair.
    total_in += in;
    total_out += outp;
    out += codex_line(clock + 1, "event_msg",
                      R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                          std::to_string(total_in) + R"(,"cached_input_tokens":0,"output_tokens":)" +
                          std::to_string(total_out) + R"(,"reasoning_output_tokens":0,"total_tokens":)" +
                          std::to_string(total_in + total_out) + R"(},"last_token_usage":{"input_tokens":)" +
                          std::to_string(in) + R"(,"cached_input_tokens":0,"output_tokens":)" +
                          std::to_string(outp) + R"(,"reasoning_output_tokens":0,"total_tokens":)" +
                          std::to_string(in + outp) + "}}}");
    out += codex_line(clock + 2, "response_item",
                      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
                          words(rng, 40 + rng() % 400) + "\"}]}");
  }
  return out;
}

// Writes the bytes in binary mode, with no newline translation, and sets the mtime. For example,
// 1763913601500 ms becomes 1763913601 s and 500000000 ns.
void write_at(const fs::path& path, const std::string& text, std::int64_t mtime_ms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  vantrel_test::set_mtime(path, mtime_ms / 1000, static_cast<long>(mtime_ms % 1000) * 1'000'000);
}

// Sizes from a few hundred bytes to past the batch budget, so batches fill by count, by
// bytes and with units left over for the next batch.
std::size_t size_of(std::mt19937_64& rng) {
  const std::size_t sizes[] = {600, 4'000, 20'000, 60'000, 150'000, 400'000};
  return sizes[rng() % std::size(sizes)];
}

// With the rng seeded at 19, the history is identical on every run. It holds 40 Claude transcripts
// in three project directories, subagent sidechains, three real samples, 15 Codex rollouts, two
// Codex samples and a Cursor store of 12 composers.
void write_history(const fs::path& home) {
  std::mt19937_64 rng(19);
  const fs::path claude = home / ".claude/projects";
  for (int i = 0; i < 40; ++i) {
    const fs::path dir = claude / ("-src-proj" + std::to_string(i % 3));
    write_at(dir / ("t" + std::to_string(i) + ".jsonl"), claude_transcript(1000 + i, size_of(rng), false),
             kNow - 86'400'000 + i * 1000);
    // For i = 0, 5, …, 35 this adds 8 subagent transcripts, each stamped half a second after its
    // parent.
    if (i % 5 == 0) {
      write_at(dir / ("t" + std::to_string(i)) / "subagents" / ("agent-" + std::to_string(i) + ".jsonl"),
               claude_transcript(5000 + i, size_of(rng), true), kNow - 86'400'000 + i * 1000 + 500);
    }
  }
  // The real excerpts too, as they are.
  const char* const claude_samples[] = {"claude_main_session_v2.0.55.jsonl",
                                        "claude_edit_tool_v2.0.46.jsonl"};
  for (const char* name : claude_samples) {
    write_at(claude / "-samples" / name, vantrel_test::read_sample(name), kNow - 3'600'000);
  }
  write_at(claude / "-samples/main/subagents/agent-c8d9b115.jsonl",
           vantrel_test::read_sample("claude_subagent_sidechain_v2.0.55.jsonl"), kNow - 3'600'000);
  const fs::path codex = home / ".codex/sessions/2025/11";
  for (int i = 0; i < 15; ++i) {
    // Spread over the day directories 10 to 14.
    write_at(codex / std::to_string(10 + i % 5) / ("rollout-" + std::to_string(i) + ".jsonl"),
             codex_transcript(2000 + i, size_of(rng)), kNow - 40'000'000 + i * 1000);
  }
  for (const char* name : {"codex_reemitted_token_count.jsonl", "codex_fork_replay_malformed.jsonl"}) {
    write_at(codex / "01" / name, vantrel_test::read_sample(name), kNow - 3'600'000);
  }

  // Opened at the path the code under test derives from this home, so the cycle finds the store.
  collector_sync::test_support::EditorStore editor(sources::cursor_db_path(home));
  for (int c = 0; c < 12; ++c) {
    const std::string composer = "comp-" + std::to_string(c);
    editor.composer(composer, R"({"modelConfig":{"modelName":"claude-4-sonnet"},"createdAt":)" +
                                  std::to_string(kNow - 7'200'000 + c) + "}");
    // Each composer gets 2 to 6 bubbles. Even ones are type 1; odd ones are type 2 with a token
    // count. Because b stays below 6, only b1 also passes `b % 3 == 1` and carries tool data, with
    // the tool call id `tc-` followed by c*10+1.
    for (int b = 0; b < 2 + c % 5; ++b) {
      const std::string id = "b" + std::to_string(b);
      std::string value = R"({"type":)" + std::string(b % 2 == 0 ? "1" : "2") + R"(,"bubbleId":")" + id +
                          R"(","createdAt":)" + std::to_string(kNow - 7'000'000 + c * 100 + b) +
                          R"(,"text":")" + words(rng, 30 + rng() % 800) + "\"";
      if (b % 2 == 1) {
        value += R"(,"tokenCount":{"inputTokens":)" + std::to_string(rng() % 4000) + R"(,"outputTokens":77})";
        if (b % 3 == 1) {
          value +=
              R"(,"toolFormerData":{"tool":15,"toolCallId":"tc-)" + std::to_string(c * 10 + b) +
              R"(","status":"completed","name":"edit_file","params":"{\"targetFile\":\"/src/proj/a.rs\"}",)"
              R"("result":"ok"})";
        }
      }
      editor.bubble(composer, id, value + "}");
    }
  }
  // Closed before any cycle reads the store.
  editor.close();
}

// The bodies of one cycle, in batch-id order, then their digest.
std::string digest_of_cycle(vantrel_test::IngestServer& server, const fs::path& home, std::int64_t now) {
  const std::size_t before = server.requests().size();
  const SyncRequest request{server.url(), "secret", "org-bodies", home, "desktop", now, BackfillWindow::Year};
  auto reports =
      run_sync_cycle(request, ClientTiming{std::chrono::seconds(30), std::chrono::milliseconds(1), 0});
  EXPECT_TRUE(reports) << (reports ? "" : reports.error().chain_text());
  if (reports) {
    for (const auto& [source, report] : *reports) {
      // Every source must finish with no failure and no halt, so a digest mismatch means changed
      // bytes rather than partial delivery.
      EXPECT_EQ(report.failed, 0U);
      EXPECT_FALSE(report.halted);
    }
  }
  std::vector<std::string> bodies;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) bodies.push_back(requests[i].body);
  // Two uploads run at once, so arrival order varies; each body names its batch id.
  std::sort(bodies.begin(), bodies.end());
  std::string all;
  // The sorted bodies, joined with newlines, are hashed as one text.
  for (const auto& body : bodies) all += body + "\n";
  return std::to_string(bodies.size()) + " " + collector_contracts::hash::sha256_hex_text(all);
}

TEST(SyncBodies, FixedHistoryGivesTheSameBytes) {
  const vantrel_test::TempDir root;
  vantrel_test::ScopedEnv env;
  // The state and config directories go under the temporary root, so no file of the running user
  // is read or written.
  env.set("VANTREL_STATE_DIR", (root.path() / "state").string());
  env.set("XDG_CONFIG_HOME", (root.path() / "home/.config").string());
  env.unset("VANTREL_COLLECTOR_SECRET");
  const fs::path home = root.path() / "home";
  write_history(home);
  vantrel_test::IngestServer server;
  server.script({{202, R"({"sessions":1,"skipped_conflict":0})"}});
  // A cycle syncs only the connection saved in its state directory.
  const connection::Paths state{root.path() / "state"};
  ASSERT_TRUE(state.ensure().ok());
  ASSERT_TRUE(state
                  .save_connection(connection::Connection{
                      "org-bodies", "collector-1", "https://site.example.test", server.url(), 4102444800000})
                  .ok());

  // Changing any generator, the order in which rng values are drawn, or the body layout alters
  // this pair, as does a real change in what the cycle sends.
  EXPECT_EQ(digest_of_cycle(server, home, kNow),
            "28 sha256:3084e45f2a6eac7f28430adb754777d4a897d72ba8600ac5d3f6df774d3f26dd");

  // Grown transcripts and one more bubble: only the new facts go, under the same rules.
  std::mt19937_64 rng(20);
  // i = 0, 7, 14, 21, 28, 35: six transcripts, each growing by about 3000 bytes from seeds 9000+i.
  for (int i = 0; i < 40; i += 7) {
    const fs::path file = home / ".claude/projects" / ("-src-proj" + std::to_string(i % 3)) /
                          ("t" + std::to_string(i) + ".jsonl");
    // Append mode leaves the lines already sent in place, so only the appended lines are new.
    std::ofstream(file, std::ios::app | std::ios::binary) << claude_transcript(9000 + i, 3'000, false);
    // The new mtime is 10 s past `kNow`, later than any mtime the first cycle saw.
    vantrel_test::set_mtime(file, kNow / 1000 + 10, 0);
  }
  {
    collector_sync::test_support::EditorStore editor(sources::cursor_db_path(home));
    // Adds bubble `b9` to `comp-3`, type 2 with a token count.
    editor.bubble("comp-3", "b9",
                  R"({"type":2,"bubbleId":"b9","createdAt":)" + std::to_string(kNow) +
                      R"(,"text":"later","tokenCount":{"inputTokens":5,"outputTokens":6}})");
  }
  // A minute after the first cycle, only two bodies go out.
  EXPECT_EQ(digest_of_cycle(server, home, kNow + 60'000),
            "2 sha256:66352e91bd2162e794b5fa3715d1bf2f9297b5b2fae7b94cd10bac625e7b2610");
}

}  // namespace
}  // namespace collector_embedder::sync
