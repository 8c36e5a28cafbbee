// Pull-request and merge-request links mentioned in a transcript unit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/codex_replay.hpp"
#include "collector_parser/regex.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_pr_links {

inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kGitlabHost = "gitlab.com";
inline constexpr std::string_view kBitbucketHost = "bitbucket.org";

// One recognised link, rebuilt in its canonical form.
struct LinkCandidate {
  std::string host;  // ASCII lower case
  std::string owner;
  std::string repo;
  std::int64_t number = 0;
  std::string url;

  bool operator==(const LinkCandidate&) const = default;
};

// The state of one emitter call: facts so far, the (source event id, url) keys already
// emitted and the next `stable_turn_index`.
struct LinkCollector {
  std::vector<collector_contracts::facts::AgentPullRequestLinkFact> facts;
  std::unordered_set<std::string> seen;  // encoded (source event id, url) keys
  std::int64_t next_index = 0;
};

// One match of the review-URL pattern: group 0 the whole match, 1 the host, 2 the
// repository path, 3 to 6 the number of a "pull/", "pulls/", "-/merge_requests/" or
// "pull-requests/" link (exactly one of them takes part).
struct ReviewUrlMatch {
  std::array<regex::Group, 7> groups;
};

// The leftmost-first match at or after `offset`, in time linear in the text.
std::optional<ReviewUrlMatch> find_review_url(std::string_view text, std::size_t offset);

// The next candidate of `text` at or after `offset`, which moves past the match it came
// from. A match that breaks a rule is passed over, and the search goes on at its end.
std::optional<LinkCandidate> next_link_candidate(std::string_view text, std::size_t& offset);

// Appends a fact for every candidate of `text` whose key the collector has not seen.
void push_links_from_text(LinkCollector& collector, std::string_view text,
                          std::optional<std::string_view> source_event_id, std::int64_t event_at,
                          collector_contracts::enums::Evidence evidence, const SessionContext& context);

// The `text` strings of the items of `items` that are objects with one, in order.
std::vector<std::string_view> text_parts(const collector_contracts::json::Array& items);

std::vector<collector_contracts::facts::AgentPullRequestLinkFact> claude_pr_link_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context);

// Source event ids are always null, so a link counts once per transcript. Links of records
// in `replay` are left out, but still count as seen and keep their indices.
std::vector<collector_contracts::facts::AgentPullRequestLinkFact> codex_pr_link_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context,
    const codex_replay::ReplayRange& replay = {});

// Over each bubble's text (an assistant's own text when its "type" is 2) and then its
// tool result; source event ids are the bubble ids.
std::vector<collector_contracts::facts::AgentPullRequestLinkFact> cursor_pr_link_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context);

}  // namespace collector_parser::emit_pr_links
