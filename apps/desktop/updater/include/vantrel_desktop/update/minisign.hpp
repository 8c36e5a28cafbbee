// Minisign public keys and signatures (Ed25519), the form update packages are signed in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collector_contracts/error.hpp"

namespace vantrel_desktop::update::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm : std::uint8_t {
  Prehashed,  // "ED": Ed25519 over the BLAKE2b-512 digest of the file
  Legacy,     // "Ed": Ed25519 over the file itself
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard-alphabet base64 with padding; nothing on any other character, a
// missing or misplaced "=" or non-zero bits after the last byte.
std::optional<std::string> decode_base64(std::string_view text);

// The configured key form: base64 of minisign's two-line public-key text (an
// "untrusted comment:" line, then the base64 of "Ed", the 8-byte key id and the 32-byte
// key). Fails with a text naming what is wrong; never logs.
collector_contracts::error::Result<PublicKey> parse_public_key(std::string_view base64_text);

// Minisign's four-line signature text: "untrusted comment: …", the base64 of the
// algorithm ("ED" or "Ed"), key id and signature, "trusted comment: …", and the base64 of
// the global signature. A final line feed is optional; nothing else may follow.
collector_contracts::error::Result<Signature> parse_signature(std::string_view text);

// Checks, in this order, that the signature's key id is the key's, that the signature
// verifies over exactly `data` (hashed first for "ED"), and that the global signature
// verifies over the signature followed by the trusted comment. Fails at the first check
// that does not hold; the trusted comment's content is the caller's to judge.
collector_contracts::error::Status<> verify(const PublicKey& key, const Signature& signature,
                                            std::span<const std::uint8_t> data);

}  // namespace vantrel_desktop::update::minisign
