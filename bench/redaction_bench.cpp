// Throughput of redact_field on realistic tool output, and its worst case on adversarial
// text aimed at each pattern (long token runs, many dots, many '@', separated digits).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collector_parser/redaction.hpp"
#include "collector_parser/regex.hpp"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Small deterministic generator so the texts are the same on every run.
struct Rng {
  // Must start non-zero: a xorshift state of zero stays zero for ever.
  std::uint64_t state;
  // One xorshift64 step with shifts 13, 7 and 17; a given seed always yields the same sequence,
  // which is what makes the texts identical between runs.
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Reduces by modulo, giving a value in [0, n); n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

const char* const kWords[] = {"parser", "session", "cursor", "batch", "upload", "facts", "emit",   "tool",
                              "record", "config",  "engine", "state", "reply",  "retry", "window", "tray"};

// Picks one of the sixteen entries of kWords.
std::string word(Rng& rng) { return kWords[rng.below(std::size(kWords))]; }

// Appends whole lines of five shapes (compiler progress, a warning at path:line:col, a test
// result, a timestamped log line, a stack frame) until the size reaches bytes, so the result can
// run past bytes by up to one line; seed 7 fixes the content.
std::string build_log(std::size_t bytes) {
  Rng rng{7};
  std::string out;
  while (out.size() < bytes) {
    switch (rng.below(5)) {
      case 0:
        out += "[ " + std::to_string(rng.below(100)) + "%] Building CXX object packages/" + word(rng) +
               "/CMakeFiles/" + word(rng) + ".dir/src/" + word(rng) + ".cpp.o\n";
        break;
      case 1:
        out += "/home/dev/work/vantrel/packages/" + word(rng) + "/src/" + word(rng) +
               ".cpp:" + std::to_string(rng.below(900)) + ":" + std::to_string(rng.below(80)) +
               ": warning: unused variable '" + word(rng) + "' [-Wunused-variable]\n";
        break;
      case 2:
        out += "[       OK ] " + word(rng) + "Test." + word(rng) + " (" + std::to_string(rng.below(500)) +
               " ms)\n";
        break;
      case 3:
        out += "2024-05-" + std::to_string(10 + rng.below(18)) + "T10:" + std::to_string(10 + rng.below(49)) +
               ":00.123Z INFO " + word(rng) + " finished in 0." + std::to_string(rng.below(999)) + "s\n";
        break;
      default:
        out += "    at " + word(rng) + "::" + word(rng) + " (" + word(rng) +
               ".js:" + std::to_string(rng.below(999)) + ":" + std::to_string(rng.below(99)) + ")\n";
    }
  }
  return out;
}

// Seed 11; lines in a long directory-listing shape, about one in three of them a directory entry,
// appended until the size reaches bytes.
std::string file_listing(std::size_t bytes) {
  Rng rng{11};
  std::string out;
  while (out.size() < bytes) {
    out += rng.below(3) == 0 ? "drwxr-xr-x" : "-rw-r--r--";
    out += "  1 dev  staff  " + std::to_string(rng.below(90000)) + " May " +
           std::to_string(1 + rng.below(28)) + " 10:" + std::to_string(10 + rng.below(49)) + " ./src/" +
           word(rng) + "/" + word(rng) + "_" + std::to_string(rng.below(100)) + ".hpp\n";
  }
  return out;
}

// Seed 13; objects holding numbers, versions, paths and URLs, with "{}]" appended after the size
// is reached so the text ends as a complete JSON array.
std::string json_output(std::size_t bytes) {
  Rng rng{13};
  std::string out = "[";
  while (out.size() < bytes) {
    out += "{\"id\":" + std::to_string(rng.below(1000000)) + ",\"name\":\"" + word(rng) + "-" + word(rng) +
           "\",\"version\":\"" + std::to_string(rng.below(9)) + "." + std::to_string(rng.below(20)) +
           ".0\",\"path\":\"src/" + word(rng) + ".ts\",\"url\":\"https://registry.example.org/" + word(rng) +
           "\",\"size\":" + std::to_string(rng.below(99999)) + ",\"ok\":true},\n";
  }
  out += "{}]";
  return out;
}

// Times one redaction function over the whole text per iteration, redact_field unless another is
// passed; bytes processed are the input's length.
void run(benchmark::State& state, const std::string& text,
         collector_parser::redaction::RedactionResult (*redact)(std::string_view) =
             collector_parser::redaction::redact_field) {
  for (auto _ : state) {
    auto result = redact(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RealisticBuildLog(benchmark::State& state) {
  // Function-local static, so the 1 MiB text is generated on the first run only and not on every
  // repetition.
  static const std::string text = build_log(kMiB);
  run(state, text);
}
void BM_RealisticFileListing(benchmark::State& state) {
  static const std::string text = file_listing(kMiB);
  run(state, text);
}
void BM_RealisticJson(benchmark::State& state) {
  static const std::string text = json_output(kMiB);
  run(state, text);
}
// The same with every pattern tried at every position, for comparison.
void BM_PlainBuildLog(benchmark::State& state) {
  static const std::string text = build_log(kMiB);
  run(state, text, collector_parser::redaction::redact_field_plain);
}
void BM_PlainFileListing(benchmark::State& state) {
  static const std::string text = file_listing(kMiB);
  run(state, text, collector_parser::redaction::redact_field_plain);
}
void BM_PlainJson(benchmark::State& state) {
  static const std::string text = json_output(kMiB);
  run(state, text, collector_parser::redaction::redact_field_plain);
}
// One pattern alone on the build log, to see where the time goes: the search as redaction runs
// it (finding the starts included), and with range(1) == 0 the plain search.
void BM_PatternOnBuildLog(benchmark::State& state) {
  static const std::string text = build_log(kMiB);
  // range(0) selects an entry of patterns(); the registration below passes indices 0 to 17.
  const auto index = static_cast<std::size_t>(state.range(0));
  const auto& info = collector_parser::redaction::patterns()[index];
  const collector_parser::regex::Regex re(info.name, info.engine);
  // With range(1) set to 1 the search is limited to the start positions from candidate_scan; with
  // 0 candidates stay empty and the plain search runs.
  const bool narrow = state.range(1) != 0;
  state.SetLabel(std::string(info.name) + (narrow ? "" : " (plain)"));
  for (auto _ : state) {
    collector_parser::regex::SearchOptions options{true, {}};
    // candidate_scan runs inside the timed loop, so its cost is counted together with the search.
    if (narrow) options.candidates = collector_parser::redaction::candidate_scan(index, text);
    benchmark::DoNotOptimize(re.count(text, options));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The product gives 36 runs: each of the 18 indices, first narrowed and then plain.
BENCHMARK(BM_PatternOnBuildLog)->ArgsProduct({benchmark::CreateDenseRange(0, 17, 1), {1, 0}});

BENCHMARK(BM_RealisticBuildLog);
BENCHMARK(BM_RealisticFileListing);
BENCHMARK(BM_RealisticJson);
BENCHMARK(BM_PlainBuildLog);
BENCHMARK(BM_PlainFileListing);
BENCHMARK(BM_PlainJson);

// Does not trim, so the length is bytes rounded up to whole pieces: "1234 " (5 bytes) repeated to
// 1 MiB gives 209716 pieces, 1048580 bytes.
std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// Each piece is repeated to the benchmark's size (1 to 4 MiB).
const char* const kAdversarial[] = {
    "a",                        // one long run of token characters
    "A",                        // upper-case run (access-key ids, key labels)
    "a.",                       // many dots (e-mail, JWT, IPv4)
    "1.",                       // dotted digits (IPv4, telephone)
    "a@",                       // many '@' (e-mail, URL credentials)
    "@",                        //
    "a.b@",                     //
    "1-",                       // digits with separators (card, SSN, telephone)
    "1 ",                       //
    "1234 ",                    //
    "(123) ",                   //
    "Bearer ",                  //
    "/home/",                   //
    "://a:",                    //
    "eyJ-",                     //
    "eyJa.",                    //
    "sk-",                      //
    "xoxb-",                    //
    "github_pat_",              //
    "ghp_",                     //
    "AKIA",                     //
    "-----BEGIN A ",            //
    "$HOME",                    //
    "aws_secret_access_key= ",  //
    "{\"token\":\"\\\"",        //
    "\"token\":\"",             //
    "\u00E9",                   // non-ASCII word characters
    "\u00A0",                   // non-ASCII white space
    "4111 1111 1111 1111 1 ",   // card numbers each followed by another group
};

void BM_Adversarial(benchmark::State& state) {
  // range(0) picks the piece and range(1) the size in MiB; the text is built each time the
  // function is entered, outside the timed loop.
  const std::string text =
      repeat(kAdversarial[state.range(0)], static_cast<std::size_t>(state.range(1)) * kMiB);
  // The label shows the raw piece in quotes, so the non-ASCII pieces appear as their UTF-8 bytes.
  state.SetLabel(std::string("\"") + kAdversarial[state.range(0)] + "\"");
  run(state, text);
}
// Every piece runs at 1 and at 4 MiB; comparing the two times shows whether a piece's cost grows
// faster than its length.
BENCHMARK(BM_Adversarial)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kAdversarial)) - 1, 1), {1, 4}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
