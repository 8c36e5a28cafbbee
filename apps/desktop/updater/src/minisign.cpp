/*
 * Decodes minisign public keys and signatures, and verifies a package against them with Ed25519
 * through OpenSSL. `parse_public_key` and `parse_signature` split their text into lines and check
 * the comment lines. Each then base64-decodes a fixed-size binary line into key id, key or
 * signature bytes. `verify` requires matching key ids and checks the package signature, either
 * over the data itself or, for the "ED" algorithm, over its BLAKE2b-512 digest. It then checks the
 * global signature over the signature bytes followed by the trusted comment.
 */
#include "vantrel_desktop/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vantrel_desktop::update::minisign {

namespace cerr = collector_contracts::error;

namespace {

// Returns the value of `c` in the standard base64 alphabet, or -1 for anything else, including
// '=', '-' and '_'.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of `text`, split on "\n"; one final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // Only one trailing line feed is dropped, so "a\nb\n\n" gives three lines with the last one
  // empty. An empty text gives a single empty line.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (true) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A carriage return before each line feed is removed too, so CRLF text splits the same way as
    // LF text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// Reads exactly N bytes from `from`. Each call here slices `from` out of a buffer whose length was
// checked just before.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

// These deleters let unique_ptr free the OpenSSL key and context on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// One Ed25519 verification; false on a bad signature and on any library failure.
bool ed25519_verify(const PublicKey& key, const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument is null because Ed25519 signs in one shot, so the whole message goes to
  // EVP_DigestVerify at once.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  // The reported length is checked as well, so a short digest is never returned with a zero-filled
  // tail.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // The input must be padded. For example, 8 characters give 6 bytes, "xx==" gives 1 byte, and an
  // empty text gives an empty result.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' is accepted only in the third or fourth position of the last group. Anywhere else,
      // base64_value rejects it.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after "="
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // The four 6-bit values pack into 24 bits, with the first character in the high bits. The
    // bytes are then taken from the top down, and each padding character drops one byte.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Unused bits before the padding must be zero, or two texts would decode alike.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

cerr::Result<PublicKey> parse_public_key(std::string_view base64_text) {
  const auto text = decode_base64(base64_text);
  if (!text) return cerr::Error("the update public key is not valid base64");
  const auto lines = lines_of(*text);
  // The decoded key text must have exactly two lines: a comment line, then the key line.
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return cerr::Error("the update public key is not a minisign public key");
  }
  const auto raw = decode_base64(lines[1]);
  // The 42 bytes are 2 algorithm bytes, 8 key-id bytes and 32 Ed25519 key bytes.
  if (!raw || raw->size() != 42) return cerr::Error("the update public key line is malformed");
  if (raw->substr(0, 2) != "Ed") return cerr::Error("the update public key is not an Ed25519 key");
  PublicKey key;
  copy_bytes(std::string_view(*raw).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*raw).substr(10, 32), key.key);
  return key;
}

cerr::Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The four lines are the untrusted comment, the signature line, the trusted comment and the
  // global signature. The "trusted comment: " prefix, including its space, is required and is
  // stripped.
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return cerr::Error("the update signature is not a minisign signature");
  }
  const auto raw = decode_base64(lines[1]);
  // The 74 bytes are 2 algorithm bytes, 8 key-id bytes and a 64-byte signature.
  if (!raw || raw->size() != 74) return cerr::Error("the update signature line is malformed");
  Signature out;
  const auto algorithm = raw->substr(0, 2);
  // "ED" marks a signature made over the BLAKE2b-512 hash of the data, and "Ed" one made over the
  // data itself.
  if (algorithm == "ED") {
    out.algorithm = Algorithm::Prehashed;
  } else if (algorithm == "Ed") {
    out.algorithm = Algorithm::Legacy;
  } else {
    return cerr::Error("the update signature uses an unknown algorithm");
  }
  copy_bytes(std::string_view(*raw).substr(2, 8), out.key_id);
  copy_bytes(std::string_view(*raw).substr(10, 64), out.signature);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64)
    return cerr::Error("the update signature's global signature is malformed");
  copy_bytes(std::string_view(*global), out.global_signature);
  return out;
}

cerr::Status<> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  // The key ids are compared before any cryptography runs, so a package signed with another key
  // gets its own clear error.
  if (signature.key_id != key.key_id) {
    return cerr::Error("the update was signed with a different key than the built-in one");
  }
  std::optional<std::array<std::uint8_t, 64>> digest;
  std::span<const std::uint8_t> message = data;
  if (signature.algorithm == Algorithm::Prehashed) {
    digest = blake2b512(data);
    if (!digest) return cerr::Error("cannot hash the update package");
    message = *digest;
  }
  if (!ed25519_verify(key, signature.signature, message)) {
    return cerr::Error("the update package's signature does not verify");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  // Changing the comment, or pairing it with another signature, fails this check.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(key, signature.global_signature, global_message)) {
    return cerr::Error("the update signature's trusted comment does not verify");
  }
  return cerr::Unit{};
}

}  // namespace vantrel_desktop::update::minisign
