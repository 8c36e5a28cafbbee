// SHA-256 of byte strings and its "sha256:<hex>" text, the form every stored or
// uploaded hash of the collector takes. The parser hashes capability content with the
// same functions, so they live in the contracts package; this header keeps the sync
// package's names.
#pragma once

#include "collector_contracts/hash.hpp"

namespace collector_sync::hash {

using collector_contracts::hash::content_hash;
using collector_contracts::hash::kSha256TextSize;
using collector_contracts::hash::sha256_hex_text;
using collector_contracts::hash::sha256_text;
using collector_contracts::hash::Sha256Digest;
using collector_contracts::hash::write_sha256_text;

}  // namespace collector_sync::hash
