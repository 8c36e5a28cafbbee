// Codex file events: the file headers of the patches its "apply_patch" calls carry.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/codex_replay.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_codex_files {

struct PatchHeader {
  collector_contracts::enums::FileOperation operation = collector_contracts::enums::FileOperation::Other;
  std::string_view path;  // into the patch text, Unicode white space trimmed

  bool operator==(const PatchHeader&) const = default;
};

// The walk over the lines "*** Add|Update|Delete File: PATH" of one patch, in order,
// stepped by next_patch_header. The text is checked as UTF-8 once, when the walk starts,
// and not again at each header, so a walk costs time linear in the patch's length. The
// text ahead of the walk must not change until the walk ends.
class PatchHeaders {
 public:
  explicit PatchHeaders(std::string_view patch);

 private:
  friend std::optional<PatchHeader> next_patch_header(PatchHeaders& walk);

  std::string_view patch_;
  std::size_t offset_;
};

// One step of the walk: the next header; headers whose path is blank are passed over.
// Nothing at the end, and from the start for a patch that is not valid UTF-8 or once a
// search fails; the walk then stays at the end.
std::optional<PatchHeader> next_patch_header(PatchHeaders& walk);

// The patch text of an "apply_patch" function call's arguments (a custom call's input is
// the patch as it stands): a JSON text, the "input" text of a JSON object, or the
// arguments themselves when they are not JSON; nothing for any other JSON value or an
// object without an "input" text.
std::optional<std::string_view> patch_text(std::string_view arguments,
                                           std::optional<collector_contracts::json::Value>& parsed);

// One fact per header, in record and header order, `source_block_index` counted across
// the unit's calls. The call's output is not read: a rejected patch still names its
// files. Calls in `replay` give no facts but keep their places in the count. Pure; never
// fails.
std::vector<collector_contracts::facts::AgentFileEventFact> codex_file_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context,
    const codex_replay::ReplayRange& replay = {});

}  // namespace collector_parser::emit_codex_files
