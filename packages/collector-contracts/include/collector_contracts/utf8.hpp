// UTF-8 for text from outside (transcripts, file names, child-process output,
// environment values, replies, keychain secrets), none of which is known to be valid:
// decoding, validity, lossy repair and Unicode white space.
#pragma once

#include <cstddef>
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

// Decodes the character that starts at `pos` (pos < text.size()).
[[nodiscard]] Decoded decode_at(std::string_view text, std::size_t pos);

// The White_Space property: 25 code points (not U+180E, U+200B or U+FEFF).
[[nodiscard]] bool is_white_space(char32_t code_point);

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
