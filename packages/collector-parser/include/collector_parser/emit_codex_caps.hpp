// Codex capability snapshots: the size, token estimate and hash of the base instructions
// and of the dynamic tool set a session announced. The contents themselves are not sent.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "collector_parser/codex_replay.hpp"
#include "collector_parser/session.hpp"

namespace collector_parser::emit_codex_caps {

// "sha256:" followed by the SHA-256 of the bytes in 64 lowercase hexadecimal digits.
std::string content_hash(std::string_view bytes);

// The dynamic tool set as hashed: each tool in canonical compact JSON (keys in byte
// order), the texts stable-sorted by bytes and joined with "\n". The same tools in any
// order, with their keys in any order, give the same text.
std::string dynamic_tools_content(const collector_contracts::json::Array& tools);

// Up to two facts per "session_meta" record, base instructions before dynamic tools; a
// snapshot whose kind and hash the unit already gave is left out. Blank instructions and
// an empty tool array give none. Snapshots of a session_meta in `replay` are left out (and
// still count as given); the others keep their indices. Pure; never fails.
std::vector<collector_contracts::facts::AgentCapabilitySnapshotFact> codex_capability_facts(
    std::span<const collector_contracts::json::Value> records, const SessionContext& context,
    const codex_replay::ReplayRange& replay = {});

}  // namespace collector_parser::emit_codex_caps
