#include "collector_sync/utf8.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

namespace collector_sync::utf8 {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one character at `pos`; sets `length` to its byte count. kInvalid for a
// malformed, overlong, surrogate or cut-off sequence.
char32_t decode(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() - pos < n) return kInvalid;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  length = n;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The start of the character that ends at `end` (exclusive), or `end` when the bytes
// before it do not end in a valid character.
std::size_t start_of_last_char(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<std::uint8_t>(s[start]) & 0xC0) != 0x80) break;
  }
  return start;
}

}  // namespace

std::size_t valid_prefix_length(std::string_view bytes) {
  // Most texts are valid up to a character cut off by a read limit: check all before
  // the last character at SIMD speed, then decode only what is left.
  std::size_t pos = start_of_last_char(bytes, bytes.size());
  if (!simdjson::validate_utf8(bytes.data(), pos)) pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = 0;
    if (decode(bytes, pos, length) == kInvalid) return pos;
    pos += length;
  }
  return bytes.size();
}

std::size_t prefix_bytes_of_chars(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return text.size();  // never more characters than bytes
  // In valid UTF-8 every byte that is not a continuation byte (10xxxxxx) starts a
  // character; count them eight bytes at a time while far from the limit.
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t starts = 0;
  std::size_t pos = 0;
  while (pos + 8 <= text.size() && starts + 8 <= max_chars) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    const std::uint64_t continuation = word & kHigh & ~(word << 1);
    // One flag bit per byte, summed by a multiply (no popcount instruction needed).
    starts += 8 - static_cast<std::size_t>(((continuation >> 7) * 0x0101010101010101ULL) >> 56);
    pos += 8;
  }
  for (; pos < text.size(); ++pos) {
    if ((static_cast<std::uint8_t>(text[pos]) & 0xC0) != 0x80 && ++starts > max_chars) return pos;
  }
  return text.size();
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const char32_t c = decode(text, begin, length);
    if (c == kInvalid || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_of_last_char(text, end);
    std::size_t length = 0;
    const char32_t c = decode(text, start, length);
    if (c == kInvalid || start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace collector_sync::utf8
