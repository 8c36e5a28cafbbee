// UTF-8 for text from outside (transcripts, file names, child-process output,
// environment values, replies, keychain secrets), none of which is known to be valid:
// decoding, validity, lossy repair and Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace collector_contracts::utf8 {

// One decoded character. An invalid sequence decodes with `valid` false and `length`
// the size of its maximal invalid prefix (at least 1), which one U+FFFD stands for.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the character that starts at `pos` (pos < text.size()). Inline: the
// parser's scanning loops call it once per character.
inline Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte_at(pos);
  if (lead < 0x80) return Decoded{lead, 1, true};
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return Decoded{};
  }
  Decoded bad;
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= s.size()) return bad;
    const std::uint8_t next = byte_at(pos + i);
    if (next < low || next > high) return bad;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (next & 0x3F);
    bad.length = i + 1;
  }
  return Decoded{value, length, true};
}

// The White_Space property: 25 code points (not U+180E, U+200B or U+FEFF).
inline bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

[[nodiscard]] bool is_valid(std::string_view bytes);

// The byte length of the longest prefix of `bytes` that is valid UTF-8: an invalid
// byte, or a character cut off at the end, ends the prefix.
[[nodiscard]] std::size_t valid_prefix_length(std::string_view bytes);

// The byte length of the first `max_chars` characters of valid UTF-8 `text` (all of it
// when it has fewer).
[[nodiscard]] std::size_t prefix_bytes_of_chars(std::string_view text, std::size_t max_chars);

// Each maximal invalid sequence becomes one U+FFFD; valid text is returned unchanged.
[[nodiscard]] std::string lossy(std::string_view bytes);

// Unicode white space trimmed from both ends; invalid bytes are not white space.
[[nodiscard]] std::string_view trim(std::string_view text);

// True when `text` is empty or Unicode white space only.
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace collector_contracts::utf8
