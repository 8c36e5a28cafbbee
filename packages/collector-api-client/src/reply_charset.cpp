#include "reply_charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "collector_contracts/text.hpp"
#include "collector_contracts/utf8.hpp"

namespace collector_api_client::client::internal {

namespace text = collector_contracts::text;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of the `charset` parameter of a Content-Type, unquoted; none when absent.
std::optional<std::string> charset_of(std::string_view content_type) {
  for (std::size_t at = content_type.find(';'); at != std::string_view::npos;) {
    const std::size_t next = content_type.find(';', at + 1);
    const std::string_view parameter =
        content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    at = next;
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !text::ascii_iequals(trim_blanks(parameter.substr(0, equals)), "charset")) {
      continue;
    }
    std::string_view value = trim_blanks(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// What can be handed to iconv as a character set name: letters, digits and the
// punctuation of registered names. Anything else ("UTF-16//IGNORE" asks iconv for more
// than a character set) is no name we know.
bool plausible_charset_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '+' || c == '(' ||
           c == ')';
  });
}

// The byte width of one code unit: how far to step over a unit iconv cannot decode.
std::size_t code_unit_width(std::string_view charset) {
  if (text::ascii_istarts_with(charset, "utf-16") || text::ascii_istarts_with(charset, "utf16") ||
      text::ascii_istarts_with(charset, "ucs-2")) {
    return 2;
  }
  if (text::ascii_istarts_with(charset, "utf-32") || text::ascii_istarts_with(charset, "utf32") ||
      text::ascii_istarts_with(charset, "ucs-4")) {
    return 4;
  }
  return 1;
}

std::string utf8_text(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return collector_contracts::utf8::lossy(bytes);
}

// `bytes` in `charset` as UTF-8, each undecodable unit replaced by U+FFFD; none when
// iconv does not know the character set.
std::optional<std::string> iconv_text(std::string_view bytes, const std::string& charset) {
  iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const std::size_t unit = code_unit_width(charset);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::array<char, 4096> buffer{};
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* next = buffer.data();
    std::size_t out_left = buffer.size();
    const std::size_t done = iconv(converter, &in, &in_left, &next, &out_left);
    const int problem = done == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer.data(), static_cast<std::size_t>(next - buffer.data()));
    if (problem == 0 || problem == E2BIG) continue;
    out += kReplacement;
    if (problem == EILSEQ) {
      const std::size_t skip = std::min(unit, in_left);
      in += skip;
      in_left -= skip;
    } else {
      in_left = 0;  // an incomplete unit at the end, or a failure of iconv itself
    }
  }
  // A stateful decoder writes what it still holds.
  char* next = buffer.data();
  std::size_t out_left = buffer.size();
  iconv(converter, nullptr, nullptr, &next, &out_left);
  out.append(buffer.data(), static_cast<std::size_t>(next - buffer.data()));
  iconv_close(converter);
  // A byte-order mark is no part of the text, also when the name gave the byte order.
  if (out.rfind("\xEF\xBB\xBF", 0) == 0) out.erase(0, 3);
  return out;
}

// The encoding a UTF-16 or UTF-32 byte-order mark at the start of `bytes` gives.
std::optional<std::string> byte_order_mark_charset(std::string_view bytes) {
  // UTF-32LE first: its mark begins with UTF-16LE's.
  if (bytes.substr(0, 4) == std::string_view("\xFF\xFE\x00\x00", 4)) return "UTF-32LE";
  if (bytes.substr(0, 4) == std::string_view("\x00\x00\xFE\xFF", 4)) return "UTF-32BE";
  if (bytes.substr(0, 2) == "\xFF\xFE") return "UTF-16LE";
  if (bytes.substr(0, 2) == "\xFE\xFF") return "UTF-16BE";
  return std::nullopt;
}

}  // namespace

// Reply text in the character set the Content-Type names: UTF-8 when it names none (a
// UTF-16 or UTF-32 byte-order mark then gives the encoding) and when iconv does not
// know the name. Undecodable bytes are replaced and a byte-order mark is dropped.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::optional<std::string> charset = charset_of(content_type);
  if (!charset) charset = byte_order_mark_charset(bytes);
  if (!charset || text::ascii_iequals(*charset, "utf-8") || text::ascii_iequals(*charset, "utf8") ||
      !plausible_charset_name(*charset)) {
    return utf8_text(bytes);
  }
  // Without a byte-order mark these two are big-endian (RFC 2781), where iconv would
  // take the machine's own order.
  if (!byte_order_mark_charset(bytes)) {
    if (text::ascii_iequals(*charset, "utf-16") || text::ascii_iequals(*charset, "utf16"))
      charset = "UTF-16BE";
    if (text::ascii_iequals(*charset, "utf-32") || text::ascii_iequals(*charset, "utf32"))
      charset = "UTF-32BE";
  }
  auto decoded = iconv_text(bytes, *charset);
  if (!decoded) return utf8_text(bytes);
  return *std::move(decoded);
}

}  // namespace collector_api_client::client::internal
