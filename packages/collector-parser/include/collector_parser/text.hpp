// Unicode text helpers shared by the parser: white space, word splitting, UTF-8 repair and
// ASCII-only case folding. Nothing here depends on the C locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/text.hpp"
#include "collector_contracts/utf8.hpp"

namespace collector_parser::text {

// Decoding, validity, lossy repair and white space are the shared UTF-8 module's.
using collector_contracts::utf8::decode_at;
using collector_contracts::utf8::Decoded;
using collector_contracts::utf8::is_white_space;
using collector_contracts::utf8::trim;
inline bool is_valid_utf8(std::string_view text) { return collector_contracts::utf8::is_valid(text); }
// The text with every maximal invalid sequence replaced by one U+FFFD.
inline std::string lossy_utf8(std::string_view text) { return collector_contracts::utf8::lossy(text); }

// Pieces between runs of Unicode white space; empty pieces are not kept.
std::vector<std::string_view> split_white_space(std::string_view text);

// The words of the first simple command of a shell-like line: splits only at space, tab,
// LF and CR, honours single and double quotes and backslash escapes, and stops at the
// first unquoted ';', '&' or '|'.
std::vector<std::string> split_command_words(std::string_view text);

// ASCII case folding and character tests are the shared text module's.
using collector_contracts::text::ascii_iequals;
using collector_contracts::text::ascii_lower;
using collector_contracts::text::is_ascii_alpha;
using collector_contracts::text::is_ascii_digit;

// The part of a word after its last '/' or '\' (all of it when it has neither).
std::string_view base_name(std::string_view word);

}  // namespace collector_parser::text
