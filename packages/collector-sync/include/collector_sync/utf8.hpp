// UTF-8 checks and Unicode white-space trimming for texts that come from transcripts,
// file names and child-process output, none of which is known to be valid UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace collector_sync::utf8 {

// The length in bytes of the longest prefix of `bytes` that is valid UTF-8: an
// invalid byte, or a character cut off at the end, ends the prefix.
std::size_t valid_prefix_length(std::string_view bytes);

inline bool is_valid(std::string_view bytes) { return valid_prefix_length(bytes) == bytes.size(); }

// The byte length of the first `max_chars` characters of valid UTF-8 `text` (all of it
// when it has fewer).
std::size_t prefix_bytes_of_chars(std::string_view text, std::size_t max_chars);

// Unicode white space (the White_Space property) trimmed from both ends. Invalid bytes
// are not white space.
std::string_view trim(std::string_view text);

// True when `text` is empty or consists of Unicode white space only.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace collector_sync::utf8
