#include "collector_parser/emit_pr_links.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collector_parser/regex.hpp"
#include "vantrel_test/golden.hpp"

namespace collector_parser::emit_pr_links {
namespace {

namespace json = collector_contracts::json;
using collector_contracts::enums::Evidence;

std::vector<std::string> urls_in(std::string_view text) {
  std::vector<std::string> urls;
  std::size_t offset = 0;
  while (auto candidate = next_link_candidate(text, offset)) urls.push_back(candidate->url);
  return urls;
}

using Urls = std::vector<std::string>;

TEST(ReviewLinks, RecognisedAndRefusedMatches) {
  const struct {
    std::string_view text;
    Urls expected;
  } cases[] = {
      // Scheme, host case and (on the public GitHub host only) path case are normalised.
      {"see https://github.com/Acme/Widget/pull/42", {"https://github.com/acme/widget/pull/42"}},
      {"GITHUB.COM/A/B/PULL/3", {"https://github.com/a/b/pull/3"}},
      {"http://GIT.Example.COM/Team/Repo/pulls/7", {"https://git.example.com/Team/Repo/pulls/7"}},
      {"gitlab.com/Grp/Sub/Proj/-/merge_requests/0042",
       {"https://gitlab.com/Grp/Sub/Proj/-/merge_requests/42"}},
      {"bitbucket.org/ws/repo/pull-requests/5", {"https://bitbucket.org/ws/repo/pull-requests/5"}},
      {"github.com/a/b/pull/0007", {"https://github.com/a/b/pull/7"}},
      // Right edge: a letter, '-' or '_' refuses; other characters end the link.
      {"github.com/a/b/pull/1x", {}},
      {"github.com/a/b/pull/1-", {}},
      {"github.com/a/b/pull/1_", {}},
      {"github.com/a/b/pull/1/files", {"https://github.com/a/b/pull/1"}},
      {"(github.com/a/b/pull/1#top).", {"https://github.com/a/b/pull/1"}},
      // Left edge: '-', '.' or '_' in front refuses; a letter joins the host instead.
      {"-github.com/a/b/pull/1", {}},
      {"_github.com/a/b/pull/1", {}},
      {".gitlab.com/a/b/-/merge_requests/1", {}},
      {"xgitlab.com/a/b/-/merge_requests/1", {"https://xgitlab.com/a/b/-/merge_requests/1"}},
      // Look-alikes of the public hosts, and hosts without a dot.
      {"api.github.com/a/b/pull/1", {}},
      {"github.com.evil.io/a/b/pull/1", {}},
      {"bitbucket.org.x/a/b/pull-requests/1", {}},
      {"localhost/a/b/pulls/1", {}},
      // "pull/" only on GitHub hosts; the other kinds on any host that passed.
      {"gitlab.com/a/b/pull/1", {}},
      {"github.example.com/a/b/pull/1", {"https://github.example.com/a/b/pull/1"}},
      {"code.example.com/a/b/-/merge_requests/3", {"https://code.example.com/a/b/-/merge_requests/3"}},
      // A single path segment, a number beyond int64, digits that are not ASCII.
      {"github.com/only/pull/1", {}},
      {"github.com/a/b/pull/9223372036854775808", {}},
      {"github.com/a/b/pull/9223372036854775807", {"https://github.com/a/b/pull/9223372036854775807"}},
      {"github.com/a/b/pull/\u0661\u0662", {}},
      {"github.com/a/b/pull/1 and gitlab.com/c/d/-/merge_requests/2",
       {"https://github.com/a/b/pull/1", "https://gitlab.com/c/d/-/merge_requests/2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(urls_in(c.text), c.expected) << c.text;
}

TEST(ReviewLinks, CandidateFields) {
  std::size_t offset = 0;
  const auto candidate = next_link_candidate("x gitlab.com/Grp/Sub/Proj/-/merge_requests/0042 y", offset);
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(*candidate, (LinkCandidate{"gitlab.com", "Grp/Sub", "Proj", 42,
                                       "https://gitlab.com/Grp/Sub/Proj/-/merge_requests/42"}));
  EXPECT_EQ(offset, std::string_view("x gitlab.com/Grp/Sub/Proj/-/merge_requests/0042").size());
  EXPECT_FALSE(next_link_candidate("x gitlab.com/Grp/Sub/Proj/-/merge_requests/0042 y", offset).has_value());
}

// The matches (bounds and groups) equal those of the pattern as written, with `\d`, run on
// the backtracking engine, over generated texts made of the pieces links are made of.
TEST(ReviewLinks, MatchesEqualThoseOfTheWrittenPattern) {
  static const regex::Regex written(
      "review url reference",
      R"((?i)([A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)/([A-Za-z0-9_](?:[A-Za-z0-9._-]*[A-Za-z0-9])?(?:/[A-Za-z0-9_](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)*)/(?:pull/(\d+)|pulls/(\d+)|-/merge_requests/(\d+)|pull-requests/(\d+)))");
  // Link skeletons with varied parts, glued by separators that do and do not end them.
  const std::vector<std::vector<std::string_view>> parts = {
      {"github.com", "x.io", "a-b.c", "\u212a.io", "a", "-x.io", "h_o.st"},
      {"a", "Z_9", "a.b", "a-", "_x", "pull", "s\u017f", "-"},
      {"", "/b", "/pull/c", "/x.y", "/-"},
      {"/pull/", "/PULLS/", "/pull\u017f/", "/-/merge_reque\u017fts/", "/pull-requests/",
       "/-/merge_requests/", "pulls/", "/merge_requests/"},
      {"1", "007", "\u0661", "12", ""},
      {"", " ", "/", "-", ".", "x", "/pull/3", "#"},
  };
  std::uint64_t state = 12345;
  auto pick = [&state](std::size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((state >> 33) % n);
  };
  int matches = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t chunks = 1 + pick(3);
    for (std::size_t c = 0; c < chunks; ++c) {
      text += parts[0][pick(parts[0].size())];
      text += "/";
      for (std::size_t p = 1; p < parts.size(); ++p) text += parts[p][pick(parts[p].size())];
    }
    std::size_t offset = 0;
    while (true) {
      regex::Captures expected;
      const bool found = written.find_at(text, offset, expected) == regex::Outcome::Match;
      const auto actual = find_review_url(text, offset);
      ASSERT_EQ(found, actual.has_value()) << text;
      if (!found) break;
      for (std::size_t g = 0; g < 7; ++g) {
        const regex::Group& want = expected.groups[g];
        const regex::Group& got = actual->groups[g];
        ASSERT_EQ(want.matched, got.matched) << text << " group " << g;
        if (!want.matched) continue;
        ASSERT_EQ(want.begin, got.begin) << text << " group " << g;
        ASSERT_EQ(want.end, got.end) << text << " group " << g;
      }
      offset = expected.groups[0].end;
      ++matches;
    }
  }
  EXPECT_GT(matches, 500);  // the texts do exercise the matcher
}

using vantrel_test::records_of;

struct Seen {
  std::optional<std::string> source_event_id;
  std::int64_t stable_turn_index;
  std::int64_t event_at;
  std::string url;
  Evidence evidence;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<collector_contracts::facts::AgentPullRequestLinkFact>& facts) {
  std::vector<Seen> out;
  for (const auto& f : facts) {
    EXPECT_EQ(f.vendor_session_id, "sess");
    EXPECT_EQ(f.dropped_sensitive, 0);
    out.push_back({f.source_event_id, f.stable_turn_index, f.event_at, f.url, f.evidence});
  }
  return out;
}

SessionContext context(std::optional<std::int64_t> started) {
  SessionContext ctx;
  ctx.vendor_session_id = "sess";
  ctx.vendor_started_at = started;
  return ctx;
}

const std::string kA = "https://github.com/o/a/pull/1";
const std::string kB = "https://github.com/o/b/pull/2";
const std::string kC = "https://github.com/o/c/pull/3";

TEST(ClaudeReviewLinks, TextsEvidenceAndPerRecordDedupe) {
  const auto records = records_of({
      // Twice in one message: one fact. Tool calls and non-text items are not scanned.
      R"({"type":"assistant","uuid":"u1","timestamp":"1970-01-01T00:00:01Z","message":{"content":[)"
      R"({"type":"text","text":"github.com/o/a/pull/1 and again github.com/O/A/pull/01"},)"
      R"({"type":"tool_use","input":{"command":"open github.com/o/z/pull/9"}},{"type":"thinking","text":"github.com/o/z/pull/9"}]}})",
      // The same link in another record is another fact.
      R"({"type":"assistant","uuid":"u2","message":{"content":[{"type":"text","text":"github.com/o/a/pull/1"}]}})",
      // An assistant's string content is not scanned.
      R"({"type":"assistant","uuid":"u3","message":{"content":"github.com/o/z/pull/9"}})",
      R"({"type":"user","uuid":"u4","message":{"content":"see github.com/o/b/pull/2"}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"github.com/o/b/pull/2"},)"
      R"({"type":"tool_result","content":"github.com/o/c/pull/3"},)"
      R"({"type":"tool_result","content":[{"type":"text","text":"github.com/o/c/pull/3"},{"text":"github.com/o/a/pull/1"}]}]}})",
      // Other record types give nothing.
      R"({"type":"system","uuid":"u5","message":{"content":"github.com/o/z/pull/9"}})",
  });
  const std::vector<Seen> expected = {
      {"u1", 0, 1000, kA, Evidence::AssistantText},    {"u2", 1, 50, kA, Evidence::AssistantText},
      {"u4", 2, 50, kB, Evidence::TranscriptRecord},   {std::nullopt, 3, 50, kB, Evidence::TranscriptRecord},
      {std::nullopt, 4, 50, kC, Evidence::ToolOutput}, {std::nullopt, 5, 50, kA, Evidence::ToolOutput},
  };
  EXPECT_EQ(seen(claude_pr_link_facts(records, context(50))), expected);
  EXPECT_EQ(claude_pr_link_facts(records, context(std::nullopt))[1].event_at, 0);
}

TEST(CodexReviewLinks, OncePerUnitWithTheirEvidence) {
  const auto records = records_of({
      R"({"type":"response_item","timestamp":"1970-01-01T00:00:02Z","payload":{"type":"message","role":"assistant",)"
      R"("content":[{"type":"output_text","text":"github.com/o/a/pull/1"}]}})",
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":"github.com/o/a/pull/1 github.com/o/b/pull/2"}})",
      R"({"type":"response_item","payload":{"type":"function_call","arguments":"{\"cmd\":\"gh pr view github.com/o/z/pull/9\"}"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","output":{"output":"github.com/o/c/pull/3"}}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","output":"github.com/o/c/pull/3"}})",
      R"({"type":"event_msg","payload":{"type":"message","content":"github.com/o/z/pull/9"}})",
  });
  const std::vector<Seen> expected = {
      {std::nullopt, 0, 2000, kA, Evidence::AssistantText},
      {std::nullopt, 1, 50, kB, Evidence::TranscriptRecord},
      {std::nullopt, 2, 50, kC, Evidence::ToolOutput},
  };
  EXPECT_EQ(seen(codex_pr_link_facts(records, context(50))), expected);
}

}  // namespace
}  // namespace collector_parser::emit_pr_links
