#include "collector_parser/redaction.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "collector_parser/emit_codex_tools.hpp"
#include "collector_parser/regex.hpp"

namespace collector_parser::redaction {
namespace {

using emit_codex_tools::excerpt;
using emit_codex_tools::tool_excerpts;

// Token-shaped texts are assembled here so that the source holds no complete credential.
std::string rep(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}
const std::string kAccessKey = std::string("AKIA") + "ABCDEFGHIJKLMNOP";
const std::string kPat = std::string("github_") + "pat_" + rep("a1_", 8);
const std::string kGho = std::string("gho") + "_" + rep("Ab1", 12);
const std::string kSk = std::string("sk") + "-" + rep("ab-1", 5);
const std::string kXox = std::string("xox") + "b-" + rep("12-ab", 2);
const std::string kJwt = std::string("eyJ") + "hbGciOi.eyJzdWIi.sig_-x";

TEST(Patterns, DocumentedFormsAndLengths) {
  const std::size_t lengths[] = {35, 27, 29, 52, 32, 44, 24, 32, 26, 53, 39, 15, 69, 50, 21, 75, 77, 174};
  const auto all = patterns();
  ASSERT_EQ(all.size(), std::size(lengths));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].pattern.size(), lengths[i]) << all[i].pattern;
}

// The engine forms only add (*SKIP) or possessive repetition; on texts that exercise the
// backtracking they remove, both forms must find the same matches.
TEST(Patterns, EngineFormsMatchLikeDocumentedForms) {
  const std::string texts[] = {"a.b@c.de x.y@z",
                               "a@b.c.d.efg! a@@b.cc",
                               "-----BEGIN RSA PRIVATE KEY-----",
                               "-----BEGIN PRIVATE PRIVATE KEY----- -----BEGIN A  PRIVATE KEY-----",
                               "-----BEGIN PRIVATE KEYS PRIVATE KEY-----",
                               "{\"token\": \"a\\\"b\\\\\" , \"password\":\"x\\",
                               "eyJ-eyJa.b.c eyJa.b eyJx.y.z\u00E9 eyJa.b.c-",
                               "{\"secret\":\"line\\\nnext\"}"};
  for (const PatternInfo& info : patterns()) {
    if (info.pattern == info.engine) continue;
    const regex::Regex documented("documented", info.pattern);
    const regex::Regex engine("engine", info.engine);
    for (const std::string& text : texts) {
      std::vector<std::pair<std::size_t, std::size_t>> a, b;
      documented.for_each(text, [&](const regex::Captures& c) {
        a.emplace_back(c.groups[0].begin, c.groups[0].end);
        return true;
      });
      engine.for_each(text, [&](const regex::Captures& c) {
        b.emplace_back(c.groups[0].begin, c.groups[0].end);
        return true;
      });
      EXPECT_EQ(a, b) << info.pattern << " on " << text;
    }
  }
}

TEST(RedactField, Cases) {
  struct Case {
    std::string input;
    std::string text;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"", "", 0},
      {"Authorization: bearer  abc.DEF-1~+/==", "Authorization: Bearer [REDACTED]", 1},
      {"Bearer", "Bearer", 0},
      {"BEARER\u00A0tok", "Bearer [REDACTED]", 1},
      {"Authorization: Bearer " + kJwt, "Authorization: Bearer [REDACTED]", 1},
      {"ls /Users/alice/repo/x /home/bob", "ls /Users/[REDACTED]/repo/x /home/[REDACTED]", 2},
      {"/users/alice/x", "/users/alice/x", 0},
      {"cd $HOME", "", 1},
      {"cd $HOME/x in /home/me", "", 2},
      {"Bearer abc\n-----BEGIN OPENSSH PRIVATE KEY-----", "", 2},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", "", 1},
      {"id " + kAccessKey, "", 1},
      {"x" + kAccessKey, "x" + kAccessKey, 0},  // no boundary in front
      {"AWS_SECRET_ACCESS_KEY = " + rep("abcd/+ABCD", 4), "", 1},
      {"token " + kPat, "", 1},
      {kGho + " and " + kSk, "", 2},
      {kXox, "", 1},
      {"https://u:p@a.example https://u:p@a.example", "", 2},
      {kJwt, "", 1},
      {"card 4111 1111 1111 1111", "card [REDACTED]", 1},
      {"card 4111-1111-1111-1111 ok", "card [REDACTED]ok", 1},  // the blank joins the match
      {"card 4111 1111 1111 1112", "card 4111 1111 1111 1112", 0},
      {"4111111111111111", "[REDACTED]", 1},
      {"n 123456789012", "n 123456789012", 0},
      {"4111 1111 1111 1111 1234567", "[REDACTED] 1234567", 1},  // 23 digits: the four groups are tested
      {"mail a.b+c@example.co.uk now", "mail [REDACTED] now", 1},
      {"ssn 123-45-6789", "ssn [REDACTED]", 1},
      {"ip 10.0.0.1 v 1.2.3.4 no 999.1.1.1", "ip [REDACTED] v [REDACTED] no 999.1.1.1", 2},
      {"call 555-123-4567", "call [REDACTED]", 1},
      {"(555) 123-4567", "[REDACTED]", 1},
      {"tel:(555) 123-4567", "tel:[REDACTED]", 1},
      {"+1 555 123 4567", "[REDACTED]", 1},
      {"x555-123-4567", "x555-123-4567", 0},
      {"{\"password\": \"hunter2\", \"Token\":\"a\\\"b\", \"X-API-KEY\" : \"k\"}",
       "{\"password\": \"[REDACTED]\", \"Token\":\"[REDACTED]\", \"X-API-KEY\" : \"[REDACTED]\"}", 3},
      {"{\"token\": 42}", "{\"token\": 42}", 0},
      {"{\"secret\":\"me@example.com\"}", "{\"secret\":\"[REDACTED]\"}", 1},
      {"already [REDACTED] here", "already [REDACTED] here", 0},
      {"\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", "[REDACTED]", 1},  // Unicode digits
      {"bad \xFF byte 10.0.0.1", "bad \uFFFD byte [REDACTED]", 1},
  };
  for (const Case& c : cases) {
    const RedactionResult got = redact_field(c.input);
    EXPECT_EQ(got.text, c.text) << c.input;
    EXPECT_EQ(got.count, c.count) << c.input;
  }
}

// The card pattern takes a group that follows a card number; when the whole match fails the
// card test, the four groups in front of the separator are tested alone.
TEST(RedactField, CardNumberFollowedByAnotherGroup) {
  struct Case {
    std::string input;
    std::string text;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"pay 4111111111111111 123", "pay [REDACTED] 123", 1},
      {"4111-1111-1111-1111-12 x", "[REDACTED]-12 x", 1},
      {"card 4111 1111 1111 1111\t9", "card [REDACTED]\t9", 1},
      {"4111 1111 1111 1111\u00A012", "[REDACTED]\u00A012", 1},  // Unicode white space
      {"a 4111111111111111 1 b 5500 0000 0000 0004 99", "a [REDACTED] 1 b [REDACTED] 99", 2},
      {"[REDACTED] 4111111111111111 12", "[REDACTED] [REDACTED] 12", 1},  // counted by markers added
      // A match that passes as a whole is still masked whole.
      {"4111 1111 1111 1111 003", "[REDACTED]", 1},
      // The four groups fail the test: the match stays.
      {"pay 4111 1111 1111 1112 123", "pay 4111 1111 1111 1112 123", 0},
      // No separator after the 16th digit: runs of 17 to 19 digits stay whole.
      {"id 41111111111111111", "id 41111111111111111", 0},
      {"id 4111111111111111123", "id 4111111111111111123", 0},
      {"4111 1111 1111 11111 23", "4111 1111 1111 11111 23", 0},
      {"1234 4111111111111111", "1234 4111111111111111", 0},
  };
  for (const Case& c : cases) {
    const RedactionResult got = redact_field(c.input);
    EXPECT_EQ(got.text, c.text) << c.input;
    EXPECT_EQ(got.count, c.count) << c.input;
    EXPECT_EQ(redact_field_plain(c.input), got) << c.input;
  }
}

TEST(RedactField, AdversarialInputStaysCorrect) {
  // Runs that made naive matching rescan (or exhaust the JIT stack) still give full answers.
  const std::size_t n = 1 << 20;
  EXPECT_EQ(redact_field(rep("a.", n / 2)).count, 0u);
  EXPECT_EQ(redact_field(rep("eyJ-", n / 4)).count, 0u);
  EXPECT_EQ(redact_field("-----BEGIN " + rep("AB ", n / 3)).count, 0u);
  EXPECT_EQ(redact_field("-----BEGIN " + rep("AB ", n / 3) + "PRIVATE KEY-----").count, 1u);
  const RedactionResult json = redact_field("{\"token\":\"" + rep("x\\\"", n / 3) + "\"}");
  EXPECT_EQ(json.count, 1u);
  EXPECT_EQ(json.text, "{\"token\":\"[REDACTED]\"}");
  EXPECT_EQ(redact_field(rep("@", n)).count, 0u);
}

// Redaction tries the card, e-mail, social-security, IPv4 and telephone patterns only where
// their matches can begin. On realistic and adversarial mixes that must give exactly the
// matches of a plain search, and the same redaction.
TEST(RedactField, NarrowedSearchAgreesWithPlainSearch) {
  const std::string pieces[] = {"4111 1111 1111 1111",
                                "4111-1111-1111-1111",
                                "4111111111111111",
                                "1234",
                                "12345678",
                                "123456789012",
                                "1234567890123",
                                "123-45-6789",
                                "12-34",
                                "10.0.0.1",
                                "256.1.1.1",
                                "1.2.3",
                                "(555) 123-4567",
                                "+1 555 123 4567",
                                "555.123.4567",
                                "5551234567",
                                "+1(555)1234567",
                                "a.b+c@example.co.uk",
                                "x@y.com.-foo@bar.com",
                                "@",
                                "a@b",
                                "%",
                                "é",
                                "\u0661\u0662\u0663",
                                "\u00A0",
                                "\u0301",
                                "\u2028",
                                " ",
                                "-",
                                ".",
                                "(",
                                ")",
                                "+",
                                "+1",
                                "_",
                                "x",
                                "A",
                                "0",
                                "1",
                                "9",
                                "\n",
                                "\t",
                                "[REDACTED]",
                                "\"token\":\"",
                                "\"",
                                "\\",
                                "/home/",
                                ":",
                                "2024-05-12T10:33:00.123Z",
                                "v3.12.0",
                                "id=123456,"};
  std::vector<std::string> texts = {rep("1-", 3000),     rep("1234 ", 2000),  rep("é", 3000),
                                    rep("a.b@", 2000),   rep("(123) ", 2000), rep("1.", 3000),
                                    rep("\u0661", 3000), rep("+1 ", 2000),    rep("a-", 3000) + "@x.cc"};
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t count = 1 + rng() % 40;
    for (std::size_t k = 0; k < count; ++k) text += pieces[rng() % std::size(pieces)];
    texts.push_back(std::move(text));
  }

  using Groups = std::vector<std::pair<std::size_t, std::size_t>>;
  const auto matches = [](const regex::Regex& re, const std::string& text,
                          const regex::SearchOptions& options) {
    std::vector<Groups> found;
    re.for_each(
        text,
        [&](const regex::Captures& c) {
          Groups groups;
          for (const regex::Group& g : c.groups)
            groups.emplace_back(g.matched ? g.begin : 1, g.matched ? g.end : 0);
          found.push_back(std::move(groups));
          return true;
        },
        options);
    return found;
  };
  const auto all = patterns();
  std::vector<std::unique_ptr<regex::Regex>> engines;
  for (const PatternInfo& info : all)
    engines.push_back(std::make_unique<regex::Regex>(info.name, info.engine));

  std::size_t narrowed = 0;
  for (const std::string& text : texts) {
    EXPECT_EQ(redact_field(text), redact_field_plain(text)) << text;
    for (std::size_t i = 0; i < all.size(); ++i) {
      regex::CandidateScan scan = candidate_scan(i, text);
      if (!scan) continue;
      ++narrowed;
      EXPECT_EQ(matches(*engines[i], text, {false, scan}), matches(*engines[i], text, {}))
          << all[i].name << " on " << text;
    }
  }
  EXPECT_EQ(narrowed, 5 * texts.size());  // card, e-mail, social-security, IPv4, telephone
}

// The count returned is what the command excerpt's own count leaves out.
TEST(RedactCommandWords, SecretsInWordsAreReplacedAndCountedOnce) {
  command::CommandClassification words{"GITHUB_TOKEN=" + kGho, "GITHUB_TOKEN=" + kGho, "gh"};
  // The token empties the whole command too, so no word of it is shown; the excerpt
  // counts it.
  EXPECT_EQ(redact_command_words(words, "GITHUB_TOKEN=" + kGho + " gh pr create"), 0u);
  EXPECT_EQ(words, (command::CommandClassification{"", "", ""}));
  command::CommandClassification masked{"curl", "curl", "me@example.com"};
  EXPECT_EQ(redact_command_words(masked, "curl me@example.com"), 0u);
  EXPECT_EQ(masked.subcommand, "[REDACTED]");
  command::CommandClassification plain{"git", "git", "status"};
  EXPECT_EQ(redact_command_words(plain, "git status --short"), 0u);
  EXPECT_EQ(plain, (command::CommandClassification{"git", "git", "status"}));
  // A card number that only the word shows: in the command the digits in front join the
  // match, which fails the card test, so the excerpt keeps it and the word counts it.
  command::CommandClassification card = command::classify_command("1234 4111111111111111");
  EXPECT_EQ(redact_command_words(card, "1234 4111111111111111"), 1u);
  EXPECT_EQ(card.subcommand, "[REDACTED]");
  // Where the excerpt masks the card, the word adds nothing.
  command::CommandClassification paid = command::classify_command("pay 4111111111111111 123");
  EXPECT_EQ(redact_command_words(paid, "pay 4111111111111111 123"), 0u);
  EXPECT_EQ(paid.subcommand, "[REDACTED]");
}

// Secrets that only their context gives away: no word keeps a piece of them.
TEST(RedactCommandWords, SecretsFoundOnlyInTheirContextLeaveNoWordBehind) {
  const std::string kept_secrets[] = {"hunter2", "s3cr3tT0ken", "alice", "4111", "1111"};
  for (const std::string command : {"postgres://admin:hunter2@localhost:5432", "Bearer s3cr3tT0ken now",
                                    "/Users/alice", "4111 1111 1111 1111"}) {
    command::CommandClassification words = command::classify_command(command);
    // The command excerpt counts the secret; the words add nothing to that.
    EXPECT_EQ(redact_command_words(words, command), 0u) << command;
    EXPECT_GT(redact_field(command).count, 0u) << command;
    for (const std::string* word : {&words.family, &words.program, &words.subcommand}) {
      for (const auto& secret : kept_secrets) {
        EXPECT_EQ(word->find(secret), std::string::npos) << command << " -> " << *word;
      }
    }
  }
}

TEST(Excerpt, CutsAtCharacterBoundaries) {
  EXPECT_EQ(excerpt(std::nullopt, 10), (RedactionResult{"", 0}));
  EXPECT_EQ(excerpt("", 10), (RedactionResult{"", 0}));
  EXPECT_EQ(excerpt("ab\u00E9", 3).text, "ab");
  EXPECT_EQ(excerpt("ab\u00E9", 4).text, "ab\u00E9");
  EXPECT_EQ(excerpt("\u20AC", 2).text, "");
  EXPECT_EQ(excerpt("ip 10.0.0.1", 2), (RedactionResult{"ip", 1}));
  EXPECT_EQ(excerpt("ip 10.0.0.1", 0), (RedactionResult{"", 1}));
}

TEST(ToolExcerpts, SharedBudget) {
  const auto full = tool_excerpts(std::string(2000, 'c'), std::string(5000, 'e'), "$HOME/x", "p");
  EXPECT_EQ(full.command_excerpt.size(), 1024u);
  EXPECT_EQ(full.error_excerpt.size(), 4096u);
  EXPECT_EQ(full.navigation_path_hint, "");
  EXPECT_EQ(full.navigation_pattern_hint, "");
  EXPECT_EQ(full.dropped_sensitive, 1);  // the hint's credential still counts

  const auto partial = tool_excerpts(std::string(1000, 'c'), std::string(4000, 'e'), std::string(100, 'p'),
                                     std::string(100, 'q'));
  EXPECT_EQ(partial.navigation_path_hint.size(), 100u);
  EXPECT_EQ(partial.navigation_pattern_hint.size(), 20u);

  const auto small = tool_excerpts("grep x /home/me", std::nullopt, std::string(300, 'p'), "10.0.0.1");
  EXPECT_EQ(small.command_excerpt, "grep x /home/[REDACTED]");
  EXPECT_EQ(small.error_excerpt, "");
  EXPECT_EQ(small.navigation_path_hint.size(), 256u);
  EXPECT_EQ(small.navigation_pattern_hint, "[REDACTED]");
  EXPECT_EQ(small.dropped_sensitive, 2);
}

}  // namespace
}  // namespace collector_parser::redaction
