#include "collector_parser/text.hpp"

#include <cstdint>
#include <cstring>

namespace collector_parser::text {

namespace {

// Length of the white-space character at `pos`, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const Decoded d = decode_at(text, pos);
  return d.valid && is_white_space(d.code_point) ? d.length : 0;
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  while (pos < text.size()) {
    const std::size_t n = white_space_at(text, pos);
    if (n == 0) {
      pos += decode_at(text, pos).length;
      continue;
    }
    if (pos > word_start) words.push_back(text.substr(word_start, pos - word_start));
    pos += n;
    word_start = pos;
  }
  if (pos > word_start) words.push_back(text.substr(word_start, pos - word_start));
  return words;
}

std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool escaped = false;
  const auto keep = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  // Bytes are handled one by one: every byte this looks at is ASCII, and the bytes of a
  // multi-byte character are copied in order, so a character is never split.
  for (const char c : text) {
    if (escaped) {
      word.push_back(c);
      escaped = false;
    } else if (quote == 0) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        keep();
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ';' || c == '&' || c == '|') {
        break;
      } else if (c == '\\') {
        escaped = true;
      } else {
        word.push_back(c);
      }
    } else if (c == '\\' && quote == '"') {
      escaped = true;
    } else if (c == quote) {
      quote = 0;
    } else {
      word.push_back(c);
    }
  }
  keep();
  return words;
}

std::string_view base_name(std::string_view word) {
  const std::size_t cut = word.find_last_of("/\\");
  return cut == std::string_view::npos ? word : word.substr(cut + 1);
}

}  // namespace collector_parser::text
