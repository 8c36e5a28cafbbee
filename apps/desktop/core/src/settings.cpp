/*
 * Reads and writes the settings file, a JSON object of two booleans, syncing and backfilled. parse
 * hands the text to a one-pass Reader that moves a single cursor through it. Each read_ or skip_
 * method starts on the first character of its value, leaves the cursor just past it, and returns
 * the first error it finds, placed by line and column. Unknown keys are checked and dropped, and a
 * two-element array fills the fields by position. SettingsFile::load pairs a bounded read with
 * parse and treats a missing file as default-constructed Settings; save writes to_file_text's
 * output back atomically.
 */
#include "vantrel_desktop/settings.hpp"

#include <optional>

#include "collector_contracts/text.hpp"
#include "collector_contracts/utf8.hpp"
#include "vantrel_platform/file.hpp"

namespace vantrel_desktop::settings {

namespace cerr = collector_contracts::error;
using error::DesktopError;
using error::JsonError;

namespace {

// The deepest nesting skip_value accepts: a skipped value starts at its given depth and each
// container's members are one deeper, so nesting past 128 levels fails with "recursion limit
// exceeded" instead of growing the stack without bound.
constexpr std::size_t kMaxDepth = 128;

// A strict JSON reader for this one file: unlike the transcript reader, a duplicate key
// is an error and every value is checked to the end, whatever its size.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  cerr::Result<Settings, JsonError> read() {
    skip_space();
    Settings out;
    std::optional<JsonError> failure;
    if (at_end()) {
      failure = fail("EOF while parsing a value");
    } else if (peek() == '{') {
      failure = read_object(out);
    } else if (peek() == '[') {
      failure = read_array(out);
    } else {
      const std::size_t start = pos_;
      const auto kind = value_kind();
      if (kind.empty()) {
        failure = fail("expected value");
      } else if (auto bad = skip_value(0)) {
        failure = std::move(bad);
      } else {
        failure = fail_at("invalid type: " + kind + ", expected struct Settings", start);
      }
    }
    if (failure) return *std::move(failure);
    skip_space();
    // Only whitespace may follow the value: "{} x" fails here with "trailing characters" at column
    // 4.
    if (!at_end()) return fail("trailing characters");
    return out;
  }

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  // Precondition: not at_end(); every caller checks that first.
  [[nodiscard]] char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // The position as line and column, both 1-based; the column counts characters up to
  // and including the one at `at` (the line's length at the end of the text).
  JsonError fail_at(std::string description, std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(at, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = 0;
    // Columns count UTF-8 characters, not bytes: for "é}" with at on the '}' (byte 2), this loop
    // counts 1 for the two-byte é and the step below adds 1, giving column 2.
    for (std::size_t i = line_start; i < end;) {
      i += collector_contracts::utf8::decode_at(text_, i).length;
      ++column;
    }
    if (at < text_.size()) ++column;
    return JsonError{std::move(description), line, column, std::nullopt};
  }
  JsonError fail(std::string description) const { return fail_at(std::move(description), pos_); }

  // What kind of value starts here, for messages; empty when none can.
  [[nodiscard]] std::string value_kind() const {
    if (at_end()) return "";
    const char c = peek();
    if (c == '"') return "string";
    // A leading '-' is named a number even when no digit follows it; skip_number then reports
    // that.
    if (c == '-' || (c >= '0' && c <= '9')) return "number";
    if (c == 't' || c == 'f') return "boolean";
    if (c == 'n') return "null";
    if (c == '{') return "map";
    if (c == '[') return "sequence";
    return "";
  }

  std::optional<JsonError> expect_literal(std::string_view word) {
    // substr stops at the text's end, so a word cut short there, such as "tru", fails as "expected
    // value" rather than an EOF error.
    if (text_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return std::nullopt;
  }

  // Any other well-formed value is skipped whole and reported as the wrong type at its start: in
  // {"syncing": 1} the '1' is byte 12, so the error is at column 13.
  std::optional<JsonError> read_bool(bool& out) {
    const std::size_t start = pos_;
    if (!at_end() && peek() == 't') {
      if (auto bad = expect_literal("true")) return bad;
      out = true;
      return std::nullopt;
    }
    if (!at_end() && peek() == 'f') {
      if (auto bad = expect_literal("false")) return bad;
      out = false;
      return std::nullopt;
    }
    const auto kind = value_kind();
    if (kind.empty()) return at_end() ? fail("EOF while parsing a value") : fail("expected value");
    if (auto bad = skip_value(0)) return bad;
    return fail_at("invalid type: " + kind + ", expected a boolean", start);
  }

  std::optional<JsonError> read_object(Settings& out) {
    ++pos_;  // '{'
    // Only the two known keys are tracked, indexed as in field below; a second "syncing" fails at
    // its key's opening quote, while an unknown key is skipped however often it appears.
    bool seen[2] = {false, false};
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      const std::size_t key_start = pos_;
      std::string key;
      if (auto bad = read_string(&key)) return bad;
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      skip_space();
      const int field = key == "syncing" ? 0 : key == "backfilled" ? 1 : -1;
      if (field >= 0) {
        if (seen[field]) return fail_at("duplicate field `" + key + "`", key_start);
        seen[field] = true;
        if (auto bad = read_bool(field == 0 ? out.syncing : out.backfilled)) return bad;
      } else if (auto bad = skip_value(1)) {
        return bad;
      }
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return std::nullopt;
      }
      if (peek() != ',') return fail("expected `,` or `}`");
      ++pos_;
      skip_space();
      // Checked right after the comma, so {"syncing": true,} is reported as a trailing comma
      // rather than a missing key.
      if (!at_end() && peek() == '}') return fail("trailing comma");
    }
  }

  // Element 0 sets syncing and element 1 sets backfilled: [] changes nothing, and [true] sets only
  // syncing and leaves backfilled at its default.
  std::optional<JsonError> read_array(Settings& out) {
    ++pos_;  // '['
    bool* slots[] = {&out.syncing, &out.backfilled};
    for (std::size_t index = 0;; ++index) {
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        if (index > 0) return fail("trailing comma");
        ++pos_;
        return std::nullopt;
      }
      // Checked before the third element is read, so the error points at that element's first
      // character.
      if (index == 2) return fail("invalid length 3, expected at most 2 elements in the array");
      if (auto bad = read_bool(*slots[index])) return bad;
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return std::nullopt;
      }
      if (peek() != ',') return fail("expected `,` or `]`");
      ++pos_;
      skip_space();
      if (!at_end() && peek() == ']') return fail("trailing comma");
    }
  }

  // Checks one well-formed value of any kind and steps over it.
  std::optional<JsonError> skip_value(std::size_t depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '"':
        return read_string(nullptr);
      case 't':
        return expect_literal("true");
      case 'f':
        return expect_literal("false");
      case 'n':
        return expect_literal("null");
      case '{':
        return skip_container('}', depth);
      case '[':
        return skip_container(']', depth);
      default:
        // Any other character, letters included, goes to skip_number, which answers "expected
        // value" when no digit follows.
        return skip_number();
    }
  }

  // Objects and arrays share this loop; for an object each member needs a string key and a ':'
  // before its value, and every value is checked one level deeper.
  std::optional<JsonError> skip_container(char close, std::size_t depth) {
    ++pos_;
    skip_space();
    if (!at_end() && peek() == close) {
      ++pos_;
      return std::nullopt;
    }
    for (;;) {
      skip_space();
      if (close == '}') {
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        if (auto bad = read_string(nullptr)) return bad;
        skip_space();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++pos_;
        skip_space();
      }
      if (auto bad = skip_value(depth + 1)) return bad;
      skip_space();
      if (at_end()) return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
      if (peek() == close) {
        ++pos_;
        return std::nullopt;
      }
      if (peek() != ',') return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      skip_space();
      if (!at_end() && peek() == close) return fail("trailing comma");
    }
  }

  // A number by the JSON grammar; its value is not needed, so no range applies.
  std::optional<JsonError> skip_number() {
    const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!at_end() && peek() == '-') ++pos_;
    if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "expected value");
    // No leading zeros: in "01" only the "0" is consumed, so inside an object the '1' then fails
    // as "expected `,` or `}`".
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      // A '.' or an exponent needs at least one digit after it: "1." and "1e" both fail as
      // "invalid number".
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    return std::nullopt;
  }

  std::optional<std::uint32_t> hex4() {
    // Needs four hex digits at the cursor and moves past them only when all four are valid;
    // otherwise the cursor stays put and the caller reports "invalid escape".
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = collector_contracts::text::hex_digit_value(text_[pos_ + i]);
      if (digit < 0) return std::nullopt;
      // Each digit shifts in four bits: "00e9" gives 0xE9.
      value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  // Standard UTF-8 encoding by code point range; é (0xE9) becomes 0xC3 0xA9. Surrogate values
  // never reach here, because read_escape rejects or combines them first.
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // A string; its decoded text into `out` when given.
  std::optional<JsonError> read_string(std::string* out) {
    ++pos_;  // '"'
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      // Raw bytes below 0x20, tab and newline included, must be written as escapes.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (auto bad = read_escape(out)) return bad;
        continue;
      }
      // Other bytes must form one valid UTF-8 sequence and are copied through unchanged.
      const auto decoded = collector_contracts::utf8::decode_at(text_, pos_);
      if (!decoded.valid) return fail("invalid unicode code point");
      if (out != nullptr) out->append(text_.substr(pos_, decoded.length));
      pos_ += decoded.length;
    }
  }

  std::optional<JsonError> read_escape(std::string* out) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = peek();
    ++pos_;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        auto unit = hex4();
        if (!unit) return fail("invalid escape");
        char32_t code = *unit;
        if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          const auto low = hex4();
          if (!low) return fail("invalid escape");
          if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out != nullptr) append_utf8(*out, code);
        return std::nullopt;
      }
      default:
        return fail("invalid escape");
    }
    if (out != nullptr) *out += plain;
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// A fixed two-field layout, which parse reads back to the same Settings.
std::string to_file_text(const Settings& settings) {
  std::string out = "{\n  \"syncing\": ";
  out += settings.syncing ? "true" : "false";
  out += ",\n  \"backfilled\": ";
  out += settings.backfilled ? "true" : "false";
  out += "\n}";
  return out;
}

// A fresh Reader for each call, so no state carries over between parses.
cerr::Result<Settings, JsonError> parse(std::string_view text) { return Reader(text).read(); }

cerr::Result<Settings, DesktopError> SettingsFile::load() const {
  // A link is followed (such files are often kept in a dotfile repository), but only a
  // small regular file is read: a FIFO would block the engine for good, a device or a
  // huge file would cost memory without end.
  std::string bytes;
  if (auto read = vantrel_platform::file::read_regular_file(
          path_, vantrel_platform::file::ReadOptions{kMaxFileBytes}, bytes);
      !read) {
    // A missing file is not an error: the defaults apply until the first save. Any other read
    // failure, and any parse error, is returned.
    if (read.error().missing()) return Settings{};
    return DesktopError(error::IoError::from_file(read.error()));
  }
  auto parsed = parse(bytes);
  if (!parsed.ok()) return DesktopError(std::move(parsed).error());
  return parsed.value();
}

cerr::Status<DesktopError> SettingsFile::save(const Settings& settings) const {
  // The whole file is replaced through write_file_atomically with mode 0666, so keys other than
  // the two written are not kept.
  if (auto written = vantrel_platform::file::write_file_atomically(path_, to_file_text(settings), 0666);
      !written) {
    return DesktopError(error::IoError::from_file(written.error()));
  }
  return cerr::Unit{};
}

}  // namespace vantrel_desktop::settings
