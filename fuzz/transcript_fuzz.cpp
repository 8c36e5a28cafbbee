// A transcript in, every emitter of every source run over it, the facts written out. The
// session context is read from the transcript as the sync reads it (git is not asked).
// Must hold: the written facts are valid UTF-8 and read back as JSON, each fact's keys in
// the wire form's order.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_contracts/utf8.hpp"
#include "collector_parser/assemble.hpp"
#include "collector_sync/assemble_units.hpp"
#include "collector_sync/claude_session.hpp"
#include "collector_sync/codex_session.hpp"
#include "fuzz_support.hpp"

namespace {

namespace facts = collector_contracts::facts;
namespace enums = collector_contracts::enums;

template <typename Fact>
std::vector<std::string> wire_keys() {
  simdjson::dom::parser parser;
  const std::string json = facts::to_json(Fact{});
  const simdjson::dom::object object = parser.parse(json).get_object().value();
  std::vector<std::string> keys;
  for (const auto field : object) keys.emplace_back(field.key);
  return keys;
}

void check_list(simdjson::dom::object bundle, std::string_view name, const std::vector<std::string>& keys) {
  simdjson::dom::array list;
  vantrel_fuzz::require(bundle[name].get_array().get(list) == simdjson::SUCCESS, "fact list missing", name);
  for (const auto element : list) {
    simdjson::dom::object fact;
    vantrel_fuzz::require(element.get_object().get(fact) == simdjson::SUCCESS, "fact not an object", name);
    std::size_t i = 0;
    for (const auto field : fact) {
      vantrel_fuzz::require(i < keys.size() && field.key == keys[i], "key out of wire order", field.key);
      ++i;
    }
    vantrel_fuzz::require(i == keys.size(), "fact lacks keys", name);
  }
}

// The context the sync gives a transcript of `source`, for a subagent's path so its agent id
// is kept. A Cursor context comes from its store (cursor_fuzz reads one); here it takes the
// Claude Code reading. Where git would have found the repository, it stands at a fixed root,
// so the emitters make paths relative to it.
collector_parser::SessionContext context_of(enums::AgentSource source,
                                            const std::vector<collector_contracts::json::Value>& records) {
  namespace units = collector_sync::assemble_units;
  constexpr std::string_view kPath = "/home/alice/.agent/projects/p/subagents/agent-1.jsonl";
  collector_parser::SessionContext context;
  if (source == enums::AgentSource::Codex) {
    const auto codex = collector_sync::codex_session::codex_session_fields(records);
    context = units::build_session_context(codex.fields, kPath, codex.git, codex.head_commit.value_or(""));
  } else {
    context = units::build_session_context(collector_sync::claude_session::claude_session_fields(records),
                                           kPath, std::nullopt, "");
  }
  if (context.repo_root.empty()) context.repo_root = "/home/alice/repo";
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto message_keys = wire_keys<facts::AgentMessageFact>();
  static const auto tool_keys = wire_keys<facts::AgentToolEventFact>();
  static const auto file_keys = wire_keys<facts::AgentFileEventFact>();
  static const auto capability_keys = wire_keys<facts::AgentCapabilitySnapshotFact>();
  static const auto link_keys = wire_keys<facts::AgentPullRequestLinkFact>();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto records = collector_sync::assemble_units::read_transcript(text);
  for (const auto source :
       {enums::AgentSource::Claude, enums::AgentSource::Codex, enums::AgentSource::Cursor}) {
    const auto bundle =
        collector_parser::assemble::session_facts(source, records, context_of(source, records));
    std::string out;
    facts::write_json(out, bundle);
    vantrel_fuzz::require(collector_contracts::utf8::is_valid(out), "written facts are not valid UTF-8", out);
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    vantrel_fuzz::require(parser.parse(out).get_object().get(object) == simdjson::SUCCESS,
                          "written facts do not parse as UTF-8 JSON", out);
    check_list(object, "messages", message_keys);
    check_list(object, "tool_events", tool_keys);
    check_list(object, "file_events", file_keys);
    check_list(object, "capability_snapshots", capability_keys);
    check_list(object, "pull_request_links", link_keys);
  }
  return 0;
}
