// A transcript in, every emitter of every source run over it, the facts written out.
// Must hold: the written facts read back as valid UTF-8 JSON, each fact's keys in the
// wire form's order.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_parser/assemble.hpp"
#include "collector_sync/assemble_units.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto message_keys = wire_keys<facts::AgentMessageFact>();
  static const auto tool_keys = wire_keys<facts::AgentToolEventFact>();
  static const auto file_keys = wire_keys<facts::AgentFileEventFact>();
  static const auto capability_keys = wire_keys<facts::AgentCapabilitySnapshotFact>();
  static const auto link_keys = wire_keys<facts::AgentPullRequestLinkFact>();

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto records = collector_sync::assemble_units::read_transcript(text);
  collector_parser::SessionContext context;
  context.vendor_session_id = "fuzz-session";
  context.repo_root = "/home/alice/repo";
  context.repo_path_fallback = "/home/alice/repo";
  for (const auto source :
       {enums::AgentSource::Claude, enums::AgentSource::Codex, enums::AgentSource::Cursor}) {
    const auto bundle = collector_parser::assemble::session_facts(source, records, context);
    std::string out;
    facts::write_json(out, bundle);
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
