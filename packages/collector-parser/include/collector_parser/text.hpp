// Unicode text helpers shared by the parser: white space, word splitting, UTF-8 repair and
// ASCII-only case folding. Nothing here depends on the C locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace collector_parser::text {

// One decoded character: its code point and its length in bytes. An invalid or truncated
// sequence decodes as one byte with `valid` false.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the character that starts at `pos` (pos < text.size()).
Decoded decode_at(std::string_view text, std::size_t pos);

// The Unicode White_Space property (25 code points; not U+180E, U+200B or U+FEFF).
bool is_white_space(char32_t code_point);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);

// Pieces between runs of Unicode white space; empty pieces are not kept.
std::vector<std::string_view> split_white_space(std::string_view text);

// The words of the first simple command of a shell-like line: splits only at space, tab,
// LF and CR, honours single and double quotes and backslash escapes, and stops at the
// first unquoted ';', '&' or '|'.
std::vector<std::string> split_command_words(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD; valid text is copied unchanged.
std::string lossy_utf8(std::string_view text);

// Lower-cases the ASCII letters A-Z only.
std::string ascii_lower(std::string_view text);
char ascii_lower(char c);
bool ascii_iequals(std::string_view a, std::string_view b);
bool is_ascii_alpha(char c);
bool is_ascii_digit(char c);

// The part of a word after its last '/' or '\' (all of it when it has neither).
std::string_view base_name(std::string_view word);

}  // namespace collector_parser::text
