/*
 * Finds pull and merge request links in transcript text from three agents and turns each into a
 * link fact with host, owner, repo, number and a rebuilt https URL. find_review_url locates a
 * match and fills its groups, candidate_of applies the boundary, host and kind rules,
 * next_link_candidate steps through one text, and push_links_from_text drops repeats by a key of
 * source event and URL before numbering each new fact from the shared LinkCollector. The claude,
 * codex and cursor entry points choose which parts of each record to scan and which evidence to
 * record.
 */
#include "collector_parser/emit_pr_links.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "collector_parser/codex_calls.hpp"
#include "collector_parser/cursor_records.hpp"
#include "collector_parser/text.hpp"
#include "collector_parser/timestamp.hpp"

namespace collector_parser::emit_pr_links {

namespace json = collector_contracts::json;
using collector_contracts::enums::Confidence;
using collector_contracts::enums::Evidence;
using collector_contracts::facts::AgentPullRequestLinkFact;

namespace {

// Group 1 the host, 2 the repository path, 3 to 6 the number of a "pull/", "pulls/",
// "-/merge_requests/" or "pull-requests/" link. The repetitions nest, which drives a
// backtracking engine quadratic on long runs of path characters, so this one pattern runs
// on RE2 (linear time). It has no \b or \s, and \p{Nd} is the Unicode \d, so RE2 finds the
// same leftmost-first matches as a Perl-style engine.
constexpr std::string_view kReviewUrlPattern =
    "(?i)([A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)/"
    "([A-Za-z0-9_](?:[A-Za-z0-9._-]*[A-Za-z0-9])?(?:/[A-Za-z0-9_](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)*)/"
    "(?:pull/(\\p{Nd}+)|pulls/(\\p{Nd}+)|-/merge_requests/(\\p{Nd}+)|pull-requests/(\\p{Nd}+))";

constexpr int kGroups = 7;  // the whole match and six groups

// The hosts whose look-alikes is_look_alike refuses.
constexpr std::array<std::string_view, 3> kPublicHosts = {kGithubHost, kGitlabHost, kBitbucketHost};
constexpr std::array<std::string_view, 4> kSuffixes = {"pull/", "pulls/", "-/merge_requests/",
                                                       "pull-requests/"};

// Compiled on first use and never deleted, so it stays valid for the whole run; a pattern RE2
// rejects prints its error to stderr and aborts.
const RE2& review_url_pattern() {
  static const RE2* const compiled = [] {
    RE2::Options options;
    options.set_log_errors(false);
    auto* re = new RE2(re2::StringPiece(kReviewUrlPattern.data(), kReviewUrlPattern.size()), options);
    if (!re->ok()) {
      std::fprintf(stderr, "review url pattern: %s\n", re->error().c_str());
      std::abort();
    }
    return re;
  }();
  return *compiled;
}

bool is_ascii_alnum(char c) { return text::is_ascii_alpha(c) || text::is_ascii_digit(c); }

// For a public host H, H itself passes, while a host ending in ".H" or starting with "H." is
// refused.
bool is_look_alike(std::string_view host) {
  for (const std::string_view public_host : kPublicHosts) {
    if (host == public_host) continue;
    const bool below = host.size() > public_host.size() && host.ends_with(public_host) &&
                       host[host.size() - public_host.size() - 1] == '.';
    const bool in_front =
        host.size() > public_host.size() && host.starts_with(public_host) && host[public_host.size()] == '.';
    if (below || in_front) return true;
  }
  return false;
}

std::string_view group_text(std::string_view text, const regex::Group& group) {
  return text.substr(group.begin, group.end - group.begin);
}

// The groups follow from the match bounds alone: the host holds no '/', so it ends at the
// match's first '/'; the number holds none, so it starts after the last one; the word
// before the number names the kind. This spares the engine's capture pass, which costs
// most on long matches. Anything unusual (a case-folded non-ASCII letter in the kind's
// word) returns false and the engine's own captures are taken instead.
bool derive_groups(std::string_view text, ReviewUrlMatch& match) {
  const regex::Group& whole = match.groups[0];
  const std::string_view matched = group_text(text, whole);
  const std::size_t first = matched.find('/');
  const std::size_t last = matched.rfind('/');
  // The match needs a slash after the host and a later one before the number.
  if (first == std::string_view::npos || last <= first) return false;
  const std::string_view before = matched.substr(0, last);
  const std::size_t word_slash = before.rfind('/');
  // The kind's word must sit between the host's slash and the number's; otherwise the engine's
  // captures decide.
  if (word_slash == std::string_view::npos || word_slash <= first) return false;
  const std::string_view word = before.substr(word_slash + 1);
  std::size_t kind = 0;
  std::size_t path_end = word_slash;
  if (text::ascii_iequals(word, "pull")) {
    kind = 0;
  } else if (text::ascii_iequals(word, "pulls")) {
    kind = 1;
  } else if (text::ascii_iequals(word, "pull-requests")) {
    kind = 3;
  } else if (text::ascii_iequals(word, "merge_requests") && word_slash >= 2 &&
             before[word_slash - 1] == '-' && before[word_slash - 2] == '/') {
    kind = 2;
    path_end = word_slash - 2;
  } else {
    return false;
  }
  // An empty repository path is left to the engine's captures.
  if (path_end <= first + 1) return false;
  // kind indexes the number groups in the order of kSuffixes, so group 3 + kind is the one set.
  match.groups[1] = {whole.begin, whole.begin + first, true};
  match.groups[2] = {whole.begin + first + 1, whole.begin + path_end, true};
  match.groups[3 + kind] = {whole.begin + last + 1, whole.end, true};
  return true;
}

// The rules a match must pass to become a candidate; nothing when one refuses it.
std::optional<LinkCandidate> candidate_of(std::string_view text, const ReviewUrlMatch& match) {
  const std::size_t begin = match.groups[0].begin;
  const std::size_t end = match.groups[0].end;
  // A match glued to a preceding letter, digit, '-', '.' or '_' is refused, as it begins inside a
  // longer name.
  if (begin > 0) {
    const char before = text[begin - 1];
    if (is_ascii_alnum(before) || before == '-' || before == '.' || before == '_') return std::nullopt;
  }
  // After the number a letter, digit, '-' or '_' refuses the match, but a '.' may follow, as at a
  // sentence's end.
  if (end < text.size()) {
    const char after = text[end];
    if (is_ascii_alnum(after) || after == '-' || after == '_') return std::nullopt;
  }

  std::string host = text::ascii_lower(group_text(text, match.groups[1]));
  // A host without a dot is refused, as is any look-alike of a public host.
  if (host.find('.') == std::string::npos || is_look_alike(host)) return std::nullopt;

  std::size_t kind = 0;
  while (kind < kSuffixes.size() && !match.groups[3 + kind].matched) ++kind;
  if (kind == kSuffixes.size()) return std::nullopt;
  // A pull/ link is kept only on kGithubHost or a host starting with "github.".
  if (kind == 0 && host != kGithubHost && !host.starts_with("github.")) return std::nullopt;

  const std::string_view written_path = group_text(text, match.groups[2]);
  // Only kGithubHost paths are lowercased; other hosts keep the case as written.
  std::string path = host == kGithubHost ? text::ascii_lower(written_path) : std::string(written_path);
  const std::size_t slash = path.rfind('/');
  // The last slash splits owner from repo, so a nested path a/b/c gives owner a/b and repo c; a
  // one-segment path is refused.
  if (slash == std::string::npos) return std::nullopt;

  // from_chars takes ASCII digits only, so other decimal digits are refused here.
  const std::string_view digits = group_text(text, match.groups[3 + kind]);
  std::int64_t number = 0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || stop != digits.data() + digits.size()) return std::nullopt;

  LinkCandidate candidate;
  // The number is written back from its value, so leading zeros go: pull/007 is rebuilt as pull/7.
  const std::string number_text = std::to_string(number);
  std::string& url = candidate.url;
  url.reserve(8 + host.size() + 1 + path.size() + 1 + kSuffixes[kind].size() + number_text.size());
  url.append("https://").append(host).append("/").append(path).append("/");
  url.append(kSuffixes[kind]).append(number_text);
  candidate.owner = path.substr(0, slash);
  candidate.repo = path.substr(slash + 1);
  candidate.host = std::move(host);
  candidate.number = number;
  return candidate;
}

// With an id the key is "1", the id's length, ':' and the id, then the URL; without one it is "0"
// and the URL. The length prefix keeps each id and URL pair distinct: id "ab" gives "12:ab" before
// the URL.
std::string key_of(std::optional<std::string_view> source_event_id, std::string_view url) {
  std::string key;
  if (source_event_id) {
    key = "1" + std::to_string(source_event_id->size()) + ":";
    key += *source_event_id;
  } else {
    key = "0";
  }
  key += url;
  return key;
}

// Scans a tool result's `content`: a text whole, an array through its text parts.
void push_content(LinkCollector& collector, const json::Value* content,
                  std::optional<std::string_view> source_event_id, std::int64_t event_at, Evidence evidence,
                  const SessionContext& context) {
  if (const auto whole = json::text(content)) {
    push_links_from_text(collector, *whole, source_event_id, event_at, evidence, context);
  } else if (const json::Array* items = json::array(content)) {
    for (const std::string_view part : text_parts(*items)) {
      push_links_from_text(collector, part, source_event_id, event_at, evidence, context);
    }
  }
}

std::int64_t record_time(const json::Value& record, const SessionContext& context) {
  return timestamp::event_at(json::text(json::get(record, "timestamp")), context.vendor_started_at);
}

}  // namespace

// An offset past the end gives nothing; an offset equal to the length still searches the empty
// rest.
std::optional<ReviewUrlMatch> find_review_url(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return std::nullopt;
  const RE2& pattern = review_url_pattern();
  const re2::StringPiece subject(text.data(), text.size());
  // Bounds only: RE2 finds them with its DFAs, without a capture pass.
  re2::StringPiece whole;
  if (!pattern.Match(subject, offset, text.size(), RE2::UNANCHORED, &whole, 1)) return std::nullopt;
  ReviewUrlMatch match;
  const std::size_t begin = static_cast<std::size_t>(whole.data() - text.data());
  match.groups[0] = {begin, begin + whole.size(), true};
  if (derive_groups(text, match)) return match;

  std::array<re2::StringPiece, kGroups> pieces;
  // The fallback reruns the pattern anchored to exactly those bounds to fill all six groups.
  if (!pattern.Match(subject, begin, begin + whole.size(), RE2::ANCHOR_BOTH, pieces.data(), kGroups)) {
    return std::nullopt;  // cannot happen: the bounds came from the same pattern
  }
  for (std::size_t g = 1; g < kGroups; ++g) {
    // A group that took no part has no data and is left unset here.
    if (pieces[g].data() == nullptr) continue;
    const std::size_t at = static_cast<std::size_t>(pieces[g].data() - text.data());
    match.groups[g] = {at, at + pieces[g].size(), true};
  }
  return match;
}

std::optional<LinkCandidate> next_link_candidate(std::string_view text, std::size_t& offset) {
  while (offset < text.size()) {
    const auto match = find_review_url(text, offset);
    if (!match) {
      offset = text.size();
      return std::nullopt;
    }
    // The offset moves past every match, kept or refused, so a refused match is not tried again;
    // when no match remains the offset goes to the end and later calls return at once.
    offset = match->groups[0].end;
    if (auto candidate = candidate_of(text, *match)) return candidate;
  }
  return std::nullopt;
}

void push_links_from_text(LinkCollector& collector, std::string_view text,
                          std::optional<std::string_view> source_event_id, std::int64_t event_at,
                          Evidence evidence, const SessionContext& context) {
  std::size_t offset = 0;
  while (auto candidate = next_link_candidate(text, offset)) {
    // A key already seen yields no fact and takes no index.
    if (!collector.seen.insert(key_of(source_event_id, candidate->url)).second) continue;
    AgentPullRequestLinkFact fact;
    fact.vendor_session_id = context.vendor_session_id;
    if (source_event_id) fact.source_event_id = std::string(*source_event_id);
    // Indices run across every text pushed into the same collector, not per text.
    fact.stable_turn_index = collector.next_index++;
    fact.event_at = event_at;
    fact.host = std::move(candidate->host);
    fact.owner = std::move(candidate->owner);
    fact.repo = std::move(candidate->repo);
    fact.number = candidate->number;
    fact.url = std::move(candidate->url);
    // Every fact from a matched link is marked High.
    fact.confidence = Confidence::High;
    fact.evidence = evidence;
    collector.facts.push_back(std::move(fact));
  }
}

std::vector<std::string_view> text_parts(const json::Array& items) {
  std::vector<std::string_view> parts;
  for (const json::Value& item : items) {
    // Items without a "text" string are skipped.
    if (const auto part = json::text(json::get(item, "text"))) parts.push_back(*part);
  }
  return parts;
}

std::vector<AgentPullRequestLinkFact> claude_pr_link_facts(std::span<const json::Value> records,
                                                           const SessionContext& context) {
  LinkCollector collector;
  for (const json::Value& record : records) {
    if (json::object(&record) == nullptr) continue;
    const auto type = json::text(json::get(record, "type"));
    // Only objects of type assistant or user are scanned, and only when they have message content.
    if (type != "assistant" && type != "user") continue;
    const json::Value* content = json::get(json::get(record, "message"), "content");
    if (content == nullptr) continue;
    const std::int64_t at = record_time(record, context);
    // The uuid is the source event id, so a URL repeated within one record gives one fact but
    // across records one each; records without a uuid share one key space.
    const auto uuid = json::text(json::get(record, "uuid"));

    // A user record whose content is a plain string is scanned whole as a transcript record; other
    // content must be an array.
    if (type == "user") {
      if (const auto whole = json::text(content)) {
        push_links_from_text(collector, *whole, uuid, at, Evidence::TranscriptRecord, context);
        continue;
      }
    }
    const json::Array* items = json::array(content);
    if (items == nullptr) continue;
    for (const json::Value& item : *items) {
      const auto item_type = json::text(json::get(item, "type"));
      // Text items are assistant text in assistant records and transcript records in user records;
      // tool results count only in user records.
      if (item_type == "text") {
        if (const auto item_text = json::text(json::get(item, "text"))) {
          push_links_from_text(collector, *item_text, uuid, at,
                               type == "assistant" ? Evidence::AssistantText : Evidence::TranscriptRecord,
                               context);
        }
      } else if (item_type == "tool_result" && type == "user") {
        push_content(collector, json::get(item, "content"), uuid, at, Evidence::ToolOutput, context);
      }
    }
  }
  return std::move(collector.facts);
}

std::vector<AgentPullRequestLinkFact> codex_pr_link_facts(std::span<const json::Value> records,
                                                          const SessionContext& context,
                                                          const codex_replay::ReplayRange& replay) {
  LinkCollector collector;
  for (const json::Value& record : records) {
    // Only response_item records with an object payload are scanned; Codex links carry no source
    // event id, so each URL gives one fact for the whole session.
    if (json::text(json::get(record, "type")) != "response_item") continue;
    const json::Value* payload = json::get(record, "payload");
    if (json::object(payload) == nullptr) continue;
    // A replayed record's links are collected (they stay seen and keep their indices)
    // and then dropped.
    const std::size_t kept = collector.facts.size();
    const bool replayed = replay.holds(records, record);
    const auto payload_type = json::text(json::get(payload, "type"));
    const std::int64_t at = record_time(record, context);
    if (payload_type == "message") {
      const Evidence evidence = json::text(json::get(payload, "role")) == "assistant"
                                    ? Evidence::AssistantText
                                    : Evidence::TranscriptRecord;
      push_content(collector, json::get(payload, "content"), std::nullopt, at, evidence, context);
    } else if (codex_calls::is_call_output(payload)) {
      const json::Value* output = json::get(payload, "output");
      // An object output holds its text under its own "output".
      if (json::object(output) != nullptr) output = json::get(output, "output");
      if (const auto output_text = json::text(output)) {
        push_links_from_text(collector, *output_text, std::nullopt, at, Evidence::ToolOutput, context);
      }
    }
    // Truncating keeps the keys in seen and the advanced next_index: a replayed record with two
    // links uses indices 0 and 1, the next live link gets 2, and a live repeat of a replayed URL
    // gives no fact.
    if (replayed) collector.facts.resize(kept);
  }
  return std::move(collector.facts);
}

std::vector<AgentPullRequestLinkFact> cursor_pr_link_facts(std::span<const json::Value> records,
                                                           const SessionContext& context) {
  LinkCollector collector;
  for (const json::Value& bubble : records) {
    if (json::object(&bubble) == nullptr) continue;
    const std::int64_t at = cursor_records::event_at(bubble, context);
    const auto bubble_id = json::text(json::get(bubble, "bubbleId"));
    const auto bubble_text = json::text(json::get(bubble, "text"));
    if (bubble_text && !bubble_text->empty()) {
      // Type 2 bubbles count as assistant text, any other type as transcript.
      const Evidence evidence = json::integer(json::get(bubble, "type")) == 2 ? Evidence::AssistantText
                                                                              : Evidence::TranscriptRecord;
      push_links_from_text(collector, *bubble_text, bubble_id, at, evidence, context);
    }
    const auto block = cursor_records::tool_block(bubble);
    // A tool result is scanned as tool output under the same bubble id, so a URL already found in
    // the bubble's text is not repeated.
    if (block && block->result) {
      push_links_from_text(collector, *block->result, bubble_id, at, Evidence::ToolOutput, context);
    }
  }
  return std::move(collector.facts);
}

}  // namespace collector_parser::emit_pr_links
