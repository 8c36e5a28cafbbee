#include "collector_parser/redaction.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

#include "collector_parser/regex.hpp"
#include "collector_parser/text.hpp"

namespace collector_parser::redaction {

namespace {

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
    {"drop matcher", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}\b)", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}\b)"},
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
constexpr std::string_view kGroupBReplacements[] = {
    "", "[REDACTED]", "[REDACTED]", "[REDACTED]", "${1}[REDACTED]", "${1}[REDACTED]${3}"};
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
  for (std::size_t pos = text.find(kMarker); pos != std::string_view::npos; pos = text.find(kMarker, pos + kMarker.size())) {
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

RedactionResult failed_closed(std::uint64_t counted) { return {"", clamp(std::max<std::uint64_t>(counted, 1))}; }

RedactionResult redact_valid(std::string_view input) {
  Working work(input);
  std::uint64_t counted = 0;

  const auto mask = [&](const regex::ReplaceResult& result, bool add_count) {
    if (result.error) return false;
    if (add_count) counted += result.count;
    if (result.text) work.take(std::string(std::move(*result.text)));
    return true;
  };

  // Group A: always applied, counted by matches.
  if (!mask(compiled(kBearer).replace_all(work.view(), "Bearer [REDACTED]"), true)) {
    return failed_closed(counted);
  }
  if (!mask(compiled(kHomePath).replace_all(work.view(), "${1}[REDACTED]"), true)) {
    return failed_closed(counted);
  }

  // Drop matchers: all ten are counted, so the count reflects every secret found.
  std::uint64_t dropped = 0;
  bool drop_error = false;
  for (std::size_t i = kFirstDrop; i < kFirstDrop + kDropCount; ++i) {
    const regex::CountResult found = compiled(i).count(work.view());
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
      result = compiled(i).replace_all(
          work.view(), [](std::string_view subject, const regex::Captures& captures, std::string& out) {
            if (!passes_card_test(captures.text(subject, 0))) return false;
            out.append(kMarker);
            return true;
          });
    } else {
      result = compiled(i).replace_all(work.view(), kGroupBReplacements[i - kCard]);
    }
    if (!mask(result, false)) return failed_closed(counted);
  }
  const std::uint64_t markers_after = count_markers(work.view());
  if (markers_after > markers_before) counted += markers_after - markers_before;
  return {work.release(), clamp(counted)};
}

}  // namespace

std::span<const PatternInfo> patterns() { return kPatterns; }

bool passes_card_test(std::string_view candidate) {
  std::array<int, 19> digits{};
  std::size_t n = 0;
  for (const char c : candidate) {
    if (!text::is_ascii_digit(c)) continue;
    if (n == digits.size()) return false;
    digits[n++] = c - '0';
  }
  if (n < 13) return false;
  int sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    int d = digits[n - 1 - k];
    if (k % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

RedactionResult redact_field(std::string_view input) {
  if (input.empty()) return {"", 0};
  if (!text::is_valid_utf8(input)) return redact_valid(text::lossy_utf8(input));
  return redact_valid(input);
}

std::uint32_t redact_command_words(command::CommandClassification& words) {
  std::uint64_t total = 0;
  for (std::string* word : {&words.family, &words.program, &words.subcommand}) {
    RedactionResult result = redact_field(*word);
    if (result.text != *word) *word = std::move(result.text);
    total += result.count;
  }
  return clamp(total);
}

}  // namespace collector_parser::redaction
