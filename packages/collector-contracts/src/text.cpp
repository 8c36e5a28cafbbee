/*
 * Case-insensitive ASCII helpers, plus a bounded preview of a value: quoted_prefix copies at most
 * max_chars UTF-8 characters, turning each invalid sequence into U+FFFD, and marks a cut with an
 * ellipsis.
 */
#include "collector_contracts/text.hpp"

#include "collector_contracts/utf8.hpp"

namespace collector_contracts::text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string quoted_prefix(std::string_view value, std::size_t max_chars) {
  std::string out;
  std::size_t pos = 0;
  // Every decoded step counts as one character, valid or not, so at most max_chars characters come
  // before the ellipsis.
  for (std::size_t chars = 0; pos < value.size() && chars < max_chars; ++chars) {
    const utf8::Decoded d = utf8::decode_at(value, pos);
    if (d.valid) {
      out.append(value.substr(pos, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += d.length;
  }
  if (pos < value.size()) out += "\u2026";
  return out;
}

}  // namespace collector_contracts::text
