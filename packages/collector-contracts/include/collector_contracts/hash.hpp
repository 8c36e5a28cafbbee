// SHA-256 of byte strings and its "sha256:<hex>" text, the form every stored or
// uploaded hash of the collector takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace collector_contracts::hash {

using Sha256Digest = std::array<std::uint8_t, 32>;

// "sha256:" followed by 64 lowercase hexadecimal digits.
inline constexpr std::size_t kSha256TextSize = 71;

// SHA-256 of the bytes.
Sha256Digest content_hash(std::string_view bytes);

// "sha256:" + the digest in lowercase hexadecimal, into a buffer of exactly that size.
void write_sha256_text(const Sha256Digest& digest, std::span<char, kSha256TextSize> out);
std::string sha256_text(const Sha256Digest& digest);

// Both steps at once: the hash text of the bytes.
std::string sha256_hex_text(std::string_view bytes);

}  // namespace collector_contracts::hash
