#include "collector_parser/redaction.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "collector_parser/regex.hpp"
#include "collector_parser/text.hpp"

namespace collector_parser::redaction {

namespace {

// Most of a text cannot begin a card, e-mail, social-security, IPv4 or telephone match; these
// scans find the positions that can, and the engine is tried anchored there only. Each scan
// keeps every position where a match could begin, so the matches are those of a plain search.

enum ByteClass : std::uint8_t {
  kDigit = 1,          // ASCII digit
  kAsciiAlnum = 2,     // ASCII letter or digit
  kAsciiWord = 4,      // ASCII character of the engine's word class
  kAddress = 8,        // character of an e-mail address's local part
  kLead = 16,          // first byte of a non-ASCII character
  kContinuation = 32,  // later byte of a non-ASCII character
  kNumberMark = 64     // '+' or '(', which may begin a telephone number
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t c = 0;
    const bool digit = b >= '0' && b <= '9';
    const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    if (digit) c |= kDigit;
    if (digit || alpha) c |= kAsciiAlnum | kAsciiWord | kAddress;
    if (b == '_') c |= kAsciiWord | kAddress;
    if (b == '.' || b == '%' || b == '+' || b == '-') c |= kAddress;
    if (b >= 0xC0) c |= kLead;
    if (b >= 0x80 && b < 0xC0) c |= kContinuation;
    if (b == '+' || b == '(') c |= kNumberMark;
    classes[static_cast<std::size_t>(b)] = c;
  }
  return classes;
}();

bool is(std::string_view s, std::size_t i, std::uint8_t classes) {
  return (kByteClasses[static_cast<unsigned char>(s[i])] & classes) != 0;
}

std::size_t next_boundary(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && is(s, i, kContinuation)) ++i;
  return i;
}

constexpr std::uint64_t kEach(std::uint8_t byte) { return 0x0101010101010101ULL * byte; }

// Up to eight bytes from `i` as one word, the first byte lowest; missing bytes are 0.
std::uint64_t load_chunk(std::string_view s, std::size_t i) {
  std::uint64_t w = 0;
  if (i + 8 <= s.size()) {
    std::memcpy(&w, s.data() + i, 8);
  } else {
    std::memcpy(&w, s.data() + i, s.size() - i);
  }
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The high bit of each byte of `w` that lies in [lo, hi]; exact per byte (no carry crosses bytes).
std::uint64_t in_range(std::uint64_t w, std::uint8_t lo, std::uint8_t hi) {
  const std::uint64_t low = w & kEach(0x7F);
  return (low + kEach(0x80 - lo)) & ~(low + kEach(0x7F - hi)) & ~w & kEach(0x80);
}

// High bits of the bytes that are ASCII digits or the first byte of a non-ASCII character.
std::uint64_t possible_digits(std::uint64_t w) {
  return in_range(w, '0', '9') | (w & (w << 1) & kEach(0x80));
}
std::uint64_t ascii_alnum(std::uint64_t w) {
  return in_range(w, '0', '9') | in_range(w | kEach(0x20), 'a', 'z');
}

// The run at `i` of characters that may be decimal digits (ASCII digits, and any non-ASCII
// character, which may be a Unicode digit or white space), counted up to `limit`, and the
// position after it.
struct DigitRun {
  std::size_t length = 0;
  std::size_t end = 0;
  bool ascii = true;  // only ASCII digits: the run is exactly the digits there
};
DigitRun digit_run(std::string_view s, std::size_t i, std::size_t limit) {
  DigitRun run{0, i, true};
  while (run.length < limit && run.end < s.size() && is(s, run.end, kDigit | kLead)) {
    if (is(s, run.end, kLead)) run.ascii = false;
    run.end = next_boundary(s, run.end);
    ++run.length;
  }
  return run;
}

// Whether the character at `i` may be one of `[-\s]` (or `[-.\s]` with `dot`).
bool may_separate(std::string_view s, std::size_t i, bool dot) {
  if (i >= s.size()) return false;
  const char c = s[i];
  return c == '-' || (dot && c == '.') || c == ' ' || (c >= '\t' && c <= '\r') || is(s, i, kLead);
}

// Whether a possible digit at `i` can be a decimal digit: the first one beyond ASCII is U+0660,
// so characters below it (Latin, Greek, Cyrillic, no-break space, ...) are not.
bool may_begin_digits(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80 || b > 0xD9) return true;
  return b == 0xD9 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0;
}

// Where card, social-security, IPv4 and telephone matches can begin, in ascending order; one
// pass over the text serves all four.
struct DigitStarts {
  std::vector<std::size_t> card;
  std::vector<std::size_t> ssn;
  std::vector<std::size_t> ipv4;
  std::vector<std::size_t> phone;
};

constexpr std::size_t kLongestRun = 13;  // enough to tell every case below apart

// Which patterns a run of possible digits can begin. A card's digits come in groups of four
// with an optional separator after each of the first four groups, or as one run of 13 to 19, so
// its first separator follows 4, 8 or 12 digits, or the run is 13 or longer. A telephone
// number's (without "+1" or '(') follows 3 or 6 digits, or it has 10 digits in one run (a longer
// run fails the closing boundary). A social-security number begins with exactly three digits
// and a '-', an IPv4 address with one to three and a '.'. A run that holds a non-ASCII
// character is taken for anything.
bool card_fits(std::string_view s, const DigitRun& run) {
  if (!run.ascii || run.length >= 13) return true;
  return (run.length == 4 || run.length == 8 || run.length == 12) && may_separate(s, run.end, false);
}
bool phone_fits(std::string_view s, const DigitRun& run) {
  if (!run.ascii || run.length == 10) return true;
  return (run.length == 3 || run.length == 6) && may_separate(s, run.end, true);
}
bool ssn_fits(std::string_view s, const DigitRun& run) {
  return !run.ascii || (run.length == 3 && run.end < s.size() && s[run.end] == '-');
}
bool ipv4_fits(std::string_view s, const DigitRun& run) {
  return !run.ascii || (run.length <= 3 && run.end < s.size() && s[run.end] == '.');
}

// A telephone number begins with '+', '(' or a possible digit that does not follow an ASCII
// letter or digit, and its match with the character in front of it (or with the number, at the
// start of the text). The other three begin with a possible digit after a word boundary: one
// that does not follow an ASCII word character either.
DigitStarts find_digit_starts(std::string_view s) {
  DigitStarts found;
  std::uint64_t alnum_before = 0;  // the high bit of the byte before the chunk, if alphanumeric
  for (std::size_t i = 0; i < s.size(); i += 8) {
    const std::uint64_t w = load_chunk(s, i);
    const std::uint64_t marks = in_range(w, '+', '+') | in_range(w, '(', '(');
    const std::uint64_t alnum = ascii_alnum(w);
    std::uint64_t hits = (possible_digits(w) | marks) & ~((alnum << 8) | alnum_before);
    alnum_before = alnum >> 56;
    for (; hits != 0; hits &= hits - 1) {
      const std::size_t q = i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
      if (!may_begin_digits(s, q)) continue;
      const bool mark = is(s, q, kNumberMark);
      const DigitRun run = mark ? DigitRun{} : digit_run(s, q, kLongestRun);
      if (mark || phone_fits(s, run)) {
        std::size_t start = q == 0 ? 0 : q - 1;
        while (start > 0 && is(s, start, kContinuation)) --start;
        if (found.phone.empty() || found.phone.back() != start) found.phone.push_back(start);
      }
      if (mark || (q > 0 && s[q - 1] == '_')) continue;
      if (card_fits(s, run)) found.card.push_back(q);
      if (ssn_fits(s, run)) found.ssn.push_back(q);
      if (ipv4_fits(s, run)) found.ipv4.push_back(q);
    }
  }
  return found;
}

// Walks `starts` as a search asks for them: the first at or after `from`, which only grows;
// tried there, the search goes on after it.
class StartCursor {
 public:
  StartCursor(std::shared_ptr<const DigitStarts> all, const std::vector<std::size_t>& starts)
      : all_(std::move(all)), starts_(&starts) {}
  regex::Candidate operator()(std::string_view, std::size_t from) {
    if (next_ > 0 && (*starts_)[next_ - 1] >= from) next_ = 0;  // a new search
    while (next_ < starts_->size() && (*starts_)[next_] < from) ++next_;
    if (next_ == starts_->size()) return {};
    const std::size_t at = (*starts_)[next_++];
    return {at, at + 1};
  }

 private:
  std::shared_ptr<const DigitStarts> all_;  // keeps `starts_` alive
  const std::vector<std::size_t>* starts_;
  std::size_t next_ = 0;
};

bool is_address_char(std::string_view s, std::size_t i) { return is(s, i, kAddress); }

// An e-mail match begins at a word boundary inside the run of address characters right in front
// of an '@'. Every start in one run reaches the same '@' and then needs the same domain, so
// when a start with a known boundary fails, the rest of the run fails too.
regex::Candidate email_start(std::string_view s, std::size_t from) {
  while (from < s.size()) {
    const std::size_t at = s.find('@', from);
    if (at == std::string_view::npos) return {};
    std::size_t start = at;
    while (start > from && is_address_char(s, start - 1)) --start;
    for (std::size_t i = start; i < at; ++i) {
      const bool word = is(s, i, kAsciiWord);
      if (i == 0) {
        if (word) return {i, at + 1};
        continue;
      }
      if (is(s, i - 1, kLead | kContinuation)) return {i, i + 1};  // the engine decides a non-ASCII neighbour
      if (is(s, i - 1, kAsciiWord) != word) return {i, at + 1};
    }
    from = at + 1;
  }
  return {};
}

// Where the engine form differs from the documented one, the change is a (*SKIP) or a
// possessive repetition that gives the same matches; it only removes rescanning that grew
// with the square of a long run of token characters (or ran out of JIT stack).
constexpr PatternInfo kPatterns[] = {
    {"bearer pattern", R"((?i)\bBearer\s+[A-Za-z0-9._~+/-]+=*)", R"((?i)\bBearer\s+[A-Za-z0-9._~+/-]+=*)"},
    {"home path pattern", R"((/(?:Users|home)/)([^/\s]+))", R"((/(?:Users|home)/)([^/\s]+))"},
    {"drop matcher", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"drop matcher", R"((?i)aws_secret_access_key\s*[=:]\s*[A-Za-z0-9/+]{40})",
     R"((?i)aws_secret_access_key\s*[=:]\s*[A-Za-z0-9/+]{40})"},
    {"drop matcher", R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)", R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)"},
    {"drop matcher", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}\b)",
     R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}\b)"},
    {"drop matcher", R"(\bsk-[A-Za-z0-9-]{20,}\b)", R"(\bsk-[A-Za-z0-9-]{20,}\b)"},
    {"drop matcher", R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)", R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)"},
    {"drop matcher", R"(://[^:/?#@\s]+:[^@/?#\s]+@)", R"(://[^:/?#@\s]+:[^@/?#\s]+@)"},
    {"drop matcher", R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)",
     R"(\beyJ[A-Za-z0-9_-]+(*SKIP)\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)"},
    {"drop matcher", R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----)",
     R"(-----BEGIN (?:(?!PRIVATE KEY-----)[A-Z]+ )*+PRIVATE KEY-----)"},
    {"drop matcher", R"(\$HOME(?:/\S+)?)", R"(\$HOME(?:/\S+)?)"},
    {"card pattern", R"(\b(?:\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{0,7}|\d{13,19})\b)",
     R"(\b(?:\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{0,7}|\d{13,19})\b)"},
    {"email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)",
     R"(\b[A-Za-z0-9._%+-]+(*SKIP)@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)"},
    {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", R"(\b\d{3}-\d{2}-\d{4}\b)"},
    {"ipv4", R"(\b(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\b)",
     R"(\b(?:(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d\d?)\b)"},
    {"phone", R"((^|[^A-Za-z0-9])((?:\+1\s?)?(?:\(\d{3}\)\s*|\d{3}[-.\s]?)\d{3}[-.\s]?\d{4})\b)",
     R"((^|[^A-Za-z0-9])((?:\+1\s?)?(?:\(\d{3}\)\s*|\d{3}[-.\s]?)\d{3}[-.\s]?\d{4})\b)"},
    {"sensitive json value",
     R"re((?i)("(?:api_key|apikey|access_token|refresh_token|client_secret|password|secret|token|authorization|auth_token|private_key|x_api_key|x-api-key)"\s*:\s*")((?:[^"\\]|\\.)*)("))re",
     R"re((?i)("(?:api_key|apikey|access_token|refresh_token|client_secret|password|secret|token|authorization|auth_token|private_key|x_api_key|x-api-key)"\s*:\s*")((?:[^"\\]|\\.)*+)("))re"},
};

constexpr std::size_t kPatternCount = std::size(kPatterns);
constexpr std::size_t kBearer = 0;
constexpr std::size_t kHomePath = 1;
constexpr std::size_t kFirstDrop = 2;
constexpr std::size_t kDropCount = 10;
constexpr std::size_t kCard = 12;
constexpr std::size_t kSensitiveJson = 17;
static_assert(kPatternCount == 18);
// Templates of group B after the card pattern, whose replacement depends on the card test.
constexpr std::string_view kGroupBReplacements[] = {"",           "[REDACTED]",     "[REDACTED]",
                                                    "[REDACTED]", "${1}[REDACTED]", "${1}[REDACTED]${3}"};
static_assert(std::size(kGroupBReplacements) == kSensitiveJson - kCard + 1);

// Built on first use; each expression compiles at its own first search.
const regex::Regex& compiled(std::size_t index) {
  static const auto all = [] {
    std::array<std::unique_ptr<regex::Regex>, kPatternCount> list;
    for (std::size_t i = 0; i < kPatternCount; ++i) {
      list[i] = std::make_unique<regex::Regex>(kPatterns[i].name, kPatterns[i].engine);
    }
    return list;
  }();
  return *all[index];
}

std::uint32_t clamp(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t count_markers(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t pos = text.find(kMarker); pos != std::string_view::npos;
       pos = text.find(kMarker, pos + kMarker.size())) {
    ++n;
  }
  return n;
}

// The text being redacted: a view of the input until a step changes it.
class Working {
 public:
  explicit Working(std::string_view input) : view_(input) {}
  std::string_view view() const { return view_; }
  void take(std::string&& replaced) {
    owned_ = std::move(replaced);
    view_ = owned_;
  }
  std::string release() { return owned_.data() == view_.data() ? std::move(owned_) : std::string(view_); }

 private:
  std::string owned_;
  std::string_view view_;
};

RedactionResult failed_closed(std::uint64_t counted) {
  return {"", clamp(std::max<std::uint64_t>(counted, 1))};
}

// The card test's sum over 13 to 19 digits: from the rightmost, every second digit doubled
// (less 9 when above 9).
bool luhn_passes(const std::uint8_t* digits, std::size_t n) {
  static constexpr std::uint8_t kDoubled[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  unsigned sum = 0;
  std::size_t k = n;
  for (; k >= 2; k -= 2) sum += digits[k - 1] + kDoubled[digits[k - 2]];
  if (k == 1) sum += digits[0];
  return sum % 10 == 0;
}

// A card match that passes the card test is masked whole. The pattern also takes a group that
// follows a card number after a separator ('-' or white space); when the whole then fails, the
// four groups in front of that separator are tested alone and masked when they pass, and the
// rest of the match stays. A match holds only digits and single separators, so that separator
// can only follow the 16th digit; a run of digits has none and is never split.
bool mask_card(std::string_view subject, const regex::Captures& captures, std::string& out) {
  const std::string_view match = captures.text(subject, 0);
  std::array<std::uint8_t, 24> digits{};  // the ASCII digits, which the card test takes; at most 23
  std::size_t n = 0;
  std::size_t counted = 0;  // digits as the pattern counts them
  std::size_t split = std::string_view::npos;
  std::size_t before_split = 0;
  for (std::size_t i = 0; i < match.size();) {
    const auto b = static_cast<unsigned char>(match[i]);
    if (b >= '0' && b <= '9') {
      if (n < digits.size()) digits[n] = static_cast<std::uint8_t>(b - '0');
      ++n;
      ++counted;
      ++i;
      continue;
    }
    bool separator = true;  // '-' or ASCII white space
    std::size_t length = 1;
    if (b >= 0x80) {
      const text::Decoded c = text::decode_at(match, i);
      separator = text::is_white_space(c.code_point);
      length = c.length;
    }
    if (!separator) {
      ++counted;
    } else if (counted == 16 && split == std::string_view::npos) {
      split = i;
      before_split = n;
    }
    i += length;
  }
  const auto passes = [&](std::size_t count) {
    return count >= 13 && count <= 19 && luhn_passes(digits.data(), count);
  };
  if (passes(n)) {
    out.append(kMarker);
    return true;
  }
  if (split == std::string_view::npos || !passes(before_split)) return false;
  out.append(kMarker);
  out.append(match.substr(split));
  return true;
}

constexpr std::size_t kEmail = 13;
constexpr std::size_t kSsn = 14;
constexpr std::size_t kIpv4 = 15;
constexpr std::size_t kPhone = 16;

// Where redaction tries each pattern on one text. The digit starts are found once and kept
// until the text changes.
class Narrowing {
 public:
  regex::CandidateScan scan(std::size_t index, std::string_view text) {
    if (index == kEmail) return email_start;
    std::vector<std::size_t> DigitStarts::*list = index == kCard    ? &DigitStarts::card
                                                  : index == kSsn   ? &DigitStarts::ssn
                                                  : index == kIpv4  ? &DigitStarts::ipv4
                                                  : index == kPhone ? &DigitStarts::phone
                                                                    : nullptr;
    if (list == nullptr) return {};
    if (!starts_) starts_ = std::make_shared<const DigitStarts>(find_digit_starts(text));
    return StartCursor(starts_, (*starts_).*list);
  }
  // Called when a step replaced text: the starts found before no longer apply.
  void forget() { starts_.reset(); }

 private:
  std::shared_ptr<const DigitStarts> starts_;
};

// The text is valid UTF-8 throughout: replacements keep it so.
RedactionResult redact_valid(std::string_view input, bool narrow) {
  Working work(input);
  Narrowing narrowing;
  std::uint64_t counted = 0;
  const auto options = [&](std::size_t index) {
    return regex::SearchOptions{true, narrow ? narrowing.scan(index, work.view()) : regex::CandidateScan{}};
  };

  const auto mask = [&](const regex::ReplaceResult& result, bool add_count) {
    if (result.error) return false;
    if (add_count) counted += result.count;
    if (result.text) {
      work.take(std::string(std::move(*result.text)));
      narrowing.forget();
    }
    return true;
  };

  // Group A: always applied, counted by matches.
  if (!mask(compiled(kBearer).replace_all(work.view(), "Bearer [REDACTED]", options(kBearer)), true)) {
    return failed_closed(counted);
  }
  if (!mask(compiled(kHomePath).replace_all(work.view(), "${1}[REDACTED]", options(kHomePath)), true)) {
    return failed_closed(counted);
  }

  // Drop matchers: all ten are counted, so the count reflects every secret found.
  std::uint64_t dropped = 0;
  bool drop_error = false;
  for (std::size_t i = kFirstDrop; i < kFirstDrop + kDropCount; ++i) {
    const regex::CountResult found = compiled(i).count(work.view(), options(i));
    if (found.error) {
      drop_error = true;
      continue;
    }
    dropped += found.count;
  }
  if (drop_error) return failed_closed(counted + dropped);
  if (dropped > 0) return {"", clamp(counted + dropped)};

  // Group B: counted by the markers it adds.
  const std::uint64_t markers_before = count_markers(work.view());
  for (std::size_t i = kCard; i <= kSensitiveJson; ++i) {
    regex::ReplaceResult result;
    if (i == kCard) {
      result = compiled(i).replace_all(work.view(), mask_card, options(i));
    } else {
      result = compiled(i).replace_all(work.view(), kGroupBReplacements[i - kCard], options(i));
    }
    if (!mask(result, false)) return failed_closed(counted);
  }
  const std::uint64_t markers_after = count_markers(work.view());
  if (markers_after > markers_before) counted += markers_after - markers_before;
  return {work.release(), clamp(counted)};
}

RedactionResult redact(std::string_view input, bool narrow) {
  if (input.empty()) return {"", 0};
  if (!text::is_valid_utf8(input)) return redact_valid(text::lossy_utf8(input), narrow);
  return redact_valid(input, narrow);
}

}  // namespace

std::span<const PatternInfo> patterns() { return kPatterns; }

RedactionResult redact_field(std::string_view input) { return redact(input, true); }

RedactionResult redact_field_plain(std::string_view input) { return redact(input, false); }

regex::CandidateScan candidate_scan(std::size_t index, std::string_view text) {
  return Narrowing().scan(index, text);
}

std::uint32_t redact_command_words(command::CommandClassification& words, std::string_view command) {
  const RedactionResult whole = redact_field(command);
  std::uint64_t total = 0;
  // The family is the program's own text: one word, redacted and counted once.
  for (std::string* word : {&words.program, &words.subcommand}) {
    RedactionResult result = redact_field(*word);
    // The command excerpt already counts a secret it masked or dropped; only one it
    // still shows verbatim was found in the word alone.
    if (result.count > 0 && whole.text.find(*word) != std::string::npos) total += result.count;
    if (result.text != *word) *word = std::move(result.text);
    if (whole.count > 0 && !word->empty() && whole.text.find(*word) == std::string::npos) word->clear();
  }
  words.family = words.program;
  return clamp(total);
}

}  // namespace collector_parser::redaction
