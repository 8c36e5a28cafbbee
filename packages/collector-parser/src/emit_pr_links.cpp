#include "collector_parser/emit_pr_links.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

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

constexpr std::array<std::string_view, 3> kPublicHosts = {kGithubHost, kGitlabHost, kBitbucketHost};
constexpr std::array<std::string_view, 4> kSuffixes = {"pull/", "pulls/", "-/merge_requests/", "pull-requests/"};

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

bool is_look_alike(std::string_view host) {
  for (const std::string_view public_host : kPublicHosts) {
    if (host == public_host) continue;
    const bool below = host.size() > public_host.size() && host.ends_with(public_host) &&
                       host[host.size() - public_host.size() - 1] == '.';
    const bool in_front = host.size() > public_host.size() && host.starts_with(public_host) &&
                          host[public_host.size()] == '.';
    if (below || in_front) return true;
  }
  return false;
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// The rules a match must pass to become a candidate; nothing when one refuses it.
std::optional<LinkCandidate> candidate_of(std::string_view text, const std::array<re2::StringPiece, kGroups>& groups) {
  const std::size_t begin = static_cast<std::size_t>(groups[0].data() - text.data());
  const std::size_t end = begin + groups[0].size();
  if (begin > 0) {
    const char before = text[begin - 1];
    if (is_ascii_alnum(before) || before == '-' || before == '.' || before == '_') return std::nullopt;
  }
  if (end < text.size()) {
    const char after = text[end];
    if (is_ascii_alnum(after) || after == '-' || after == '_') return std::nullopt;
  }

  std::string host = text::ascii_lower(view(groups[1]));
  if (host.find('.') == std::string::npos || is_look_alike(host)) return std::nullopt;

  std::size_t kind = 0;
  while (kind < kSuffixes.size() && groups[3 + kind].data() == nullptr) ++kind;
  if (kind == kSuffixes.size()) return std::nullopt;
  if (kind == 0 && host != kGithubHost && !host.starts_with("github.")) return std::nullopt;

  std::string path = host == kGithubHost ? text::ascii_lower(view(groups[2])) : std::string(view(groups[2]));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;

  // from_chars takes ASCII digits only, so other decimal digits are refused here.
  const std::string_view digits = view(groups[3 + kind]);
  std::int64_t number = 0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || stop != digits.data() + digits.size()) return std::nullopt;

  LinkCandidate candidate;
  candidate.url = "https://" + host + "/" + path + "/" + std::string(kSuffixes[kind]) + std::to_string(number);
  candidate.owner = path.substr(0, slash);
  candidate.repo = path.substr(slash + 1);
  candidate.host = std::move(host);
  candidate.number = number;
  return candidate;
}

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

std::optional<LinkCandidate> next_link_candidate(std::string_view text, std::size_t& offset) {
  const RE2& pattern = review_url_pattern();
  const re2::StringPiece subject(text.data(), text.size());
  std::array<re2::StringPiece, kGroups> groups;
  while (offset < text.size()) {
    if (!pattern.Match(subject, offset, text.size(), RE2::UNANCHORED, groups.data(), kGroups)) {
      offset = text.size();
      return std::nullopt;
    }
    offset = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    if (auto candidate = candidate_of(text, groups)) return candidate;
  }
  return std::nullopt;
}

void push_links_from_text(LinkCollector& collector, std::string_view text,
                          std::optional<std::string_view> source_event_id, std::int64_t event_at,
                          Evidence evidence, const SessionContext& context) {
  std::size_t offset = 0;
  while (auto candidate = next_link_candidate(text, offset)) {
    if (!collector.seen.insert(key_of(source_event_id, candidate->url)).second) continue;
    AgentPullRequestLinkFact fact;
    fact.vendor_session_id = context.vendor_session_id;
    if (source_event_id) fact.source_event_id = std::string(*source_event_id);
    fact.stable_turn_index = collector.next_index++;
    fact.event_at = event_at;
    fact.host = std::move(candidate->host);
    fact.owner = std::move(candidate->owner);
    fact.repo = std::move(candidate->repo);
    fact.number = candidate->number;
    fact.url = std::move(candidate->url);
    fact.confidence = Confidence::High;
    fact.evidence = evidence;
    collector.facts.push_back(std::move(fact));
  }
}

std::vector<std::string_view> text_parts(const json::Array& items) {
  std::vector<std::string_view> parts;
  for (const json::Value& item : items) {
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
    if (type != "assistant" && type != "user") continue;
    const json::Value* content = json::get(json::get(record, "message"), "content");
    if (content == nullptr) continue;
    const std::int64_t at = record_time(record, context);
    const auto uuid = json::text(json::get(record, "uuid"));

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
      if (item_type == "text") {
        if (const auto item_text = json::text(json::get(item, "text"))) {
          push_links_from_text(collector, *item_text, uuid, at,
                               type == "assistant" ? Evidence::AssistantText : Evidence::TranscriptRecord, context);
        }
      } else if (item_type == "tool_result" && type == "user") {
        push_content(collector, json::get(item, "content"), uuid, at, Evidence::ToolOutput, context);
      }
    }
  }
  return std::move(collector.facts);
}

std::vector<AgentPullRequestLinkFact> codex_pr_link_facts(std::span<const json::Value> records,
                                                          const SessionContext& context) {
  LinkCollector collector;
  for (const json::Value& record : records) {
    if (json::text(json::get(record, "type")) != "response_item") continue;
    const json::Value* payload = json::get(record, "payload");
    if (json::object(payload) == nullptr) continue;
    const auto payload_type = json::text(json::get(payload, "type"));
    const std::int64_t at = record_time(record, context);
    if (payload_type == "message") {
      const Evidence evidence = json::text(json::get(payload, "role")) == "assistant" ? Evidence::AssistantText
                                                                                       : Evidence::TranscriptRecord;
      push_content(collector, json::get(payload, "content"), std::nullopt, at, evidence, context);
    } else if (payload_type == "function_call_output") {
      const json::Value* output = json::get(payload, "output");
      if (json::object(output) != nullptr) output = json::get(output, "output");
      if (const auto output_text = json::text(output)) {
        push_links_from_text(collector, *output_text, std::nullopt, at, Evidence::ToolOutput, context);
      }
    }
  }
  return std::move(collector.facts);
}

}  // namespace collector_parser::emit_pr_links
