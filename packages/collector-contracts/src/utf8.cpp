#include "collector_contracts/utf8.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

namespace collector_contracts::utf8 {
namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The start of the character that ends at `end` (exclusive): the nearest byte before it
// that is not a continuation byte, looking back at most four bytes.
std::size_t start_of_last_char(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((byte_at(s, start) & 0xC0) != 0x80) break;
  }
  return start;
}

}  // namespace

bool is_valid(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::size_t valid_prefix_length(std::string_view bytes) {
  // Most texts are valid up to a character cut off by a read limit: check all before
  // the last character at SIMD speed, then decode only what is left.
  std::size_t pos = start_of_last_char(bytes, bytes.size());
  if (!simdjson::validate_utf8(bytes.data(), pos)) pos = 0;
  while (pos < bytes.size()) {
    const Decoded d = decode_at(bytes, pos);
    if (!d.valid) return pos;
    pos += d.length;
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
    if ((byte_at(text, pos) & 0xC0) != 0x80 && ++starts > max_chars) return pos;
  }
  return text.size();
}

std::string lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += d.length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_of_last_char(text, end);
    if (start < begin) break;
    const Decoded d = decode_at(text, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace collector_contracts::utf8
