/*
 * Wraps PCRE2 behind Regex. Translator first rewrites each pattern so that \w, \s, \b, ^ and $ get
 * Unicode-property meanings and fixed newline handling. The result is compiled lazily, once
 * plainly and once anchored for candidate scans, with JIT where the library has it. Searches share
 * per-thread match data, a JIT stack and a match context. for_each calls next_match repeatedly and
 * skips an empty match at the previous end; count and replace_all are built on it, and expand
 * fills ${n} templates. Unsupported syntax or a compile error prints the name and pattern and
 * aborts the process instead of returning.
 */
#include "collector_parser/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "collector_parser/text.hpp"

namespace collector_parser::regex {
namespace {

// Word characters as Unicode regular expressions define them (UTS #18 Annex C).
constexpr std::string_view kWordItems = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";
// The White_Space property.
constexpr std::string_view kSpaceItems =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";

// Prints and aborts without returning, which is why open_group can end on a call to it with no
// return value.
[[noreturn]] void fail(std::string_view name, std::string_view pattern, std::string_view what) {
  std::fprintf(stderr, "%.*s: regular expression %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(what.size()), what.data());
  std::abort();
}

// ASCII word byte, used to judge whether an atom matches only word characters, which decides how
// short a following \b can be written.
bool is_word_byte(char c) { return text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_'; }

class Translator {
 public:
  Translator(std::string_view name, std::string_view pattern) : name_(name), p_(pattern) {}

  // One pass copies the pattern, rewriting escapes, classes, anchors and groups. prev_word tells a
  // later \b whether the atom in front of it matches only word characters. E.g. "(?i)\bBearer"
  // adds CASELESS to the options, and since 'B' follows the \b, it becomes a single negative
  // lookbehind.
  std::string run(unsigned* options) {
    std::size_t i = leading_flags(options);
    std::string out;
    out.reserve(p_.size() * 2);
    bool prev_word = false;  // the last atom matches one or more word characters only
    while (i < p_.size()) {
      const char c = p_[i];
      if (c == '\\') {
        if (i + 1 >= p_.size()) fail(name_, p_, "unsupported trailing backslash");
        const char e = p_[i + 1];
        if (e == 'b' || e == 'B') {
          // The atom after the boundary starts at i + 2, past the "\b".
          out += boundary(e == 'b', prev_word, starts_word_atom(i + 2));
          prev_word = false;
          i += 2;
          continue;
        }
        const std::size_t end = escape_end(i);
        out += translate_escape(i, end, false);
        // With UCP, \d matches only Nd characters, which are word characters; every other escape
        // clears prev_word.
        prev_word = e == 'd' || e == 'w';
        i = end;
      } else if (c == '[') {
        bool word = false;
        i = translate_class(i, out, &word);
        prev_word = word;
      } else if (c == '^') {
        // In multiline mode ^ succeeds at the start or after '\n'; otherwise it becomes \A, and $
        // becomes \z, so $ never matches before a final newline.
        out += multiline_ ? "(?<![^\\n])" : "\\A";
        prev_word = false;
        ++i;
      } else if (c == '$') {
        out += multiline_ ? "(?![^\\n])" : "\\z";
        prev_word = false;
        ++i;
      } else if (c == '(') {
        i = open_group(i, out);
        prev_word = false;
      } else if (c == '?' || c == '*' || c == '{' || c == '+') {
        const std::size_t end = quantifier_end(i);
        if (allows_zero(i)) prev_word = false;
        out.append(p_.substr(i, end - i));
        i = end;
      } else {
        out.push_back(c);
        prev_word = is_word_byte(c);
        ++i;
      }
    }
    return out;
  }

 private:
  // Only a run of i, m and s letters at the very start, closed by ')', is consumed: "(?is)x" adds
  // CASELESS|DOTALL and returns 5, while "(?:" or "(?i:" return 0 and reach open_group. 'm' is not
  // passed to PCRE2; it only selects the ^ and $ rewrites.
  std::size_t leading_flags(unsigned* options) {
    if (p_.substr(0, 2) != "(?") return 0;
    std::size_t i = 2;
    unsigned found = 0;
    bool multiline = false;
    while (i < p_.size() && (p_[i] == 'i' || p_[i] == 'm' || p_[i] == 's')) {
      if (p_[i] == 'i') found |= PCRE2_CASELESS;
      if (p_[i] == 's') found |= PCRE2_DOTALL;
      if (p_[i] == 'm') multiline = true;
      ++i;
    }
    if (i == 2 || i >= p_.size() || p_[i] != ')') return 0;
    *options |= found;
    multiline_ = multiline;
    return i + 1;
  }

  // End of the escape that starts at `i` (a backslash): "\x{..}" and "\p{..}" take their braces.
  std::size_t escape_end(std::size_t i) const {
    const char e = p_[i + 1];
    if ((e == 'x' || e == 'p' || e == 'P') && i + 2 < p_.size() && p_[i + 2] == '{') {
      const std::size_t close = p_.find('}', i + 3);
      if (close == std::string_view::npos) fail(name_, p_, "unsupported unclosed escape");
      return close + 1;
    }
    return i + 2;
  }

  // \w and \s expand to property lists, bare inside a class and bracketed outside. \W and \S
  // cannot be class items once expanded, so inside a class they abort. Other escapes, \d and
  // \p{..} among them, are copied with PCRE2's own meaning.
  std::string translate_escape(std::size_t i, std::size_t end, bool in_class) const {
    const char e = p_[i + 1];
    switch (e) {
      case 'w':
        return in_class ? std::string(kWordItems) : "[" + std::string(kWordItems) + "]";
      case 's':
        return in_class ? std::string(kSpaceItems) : "[" + std::string(kSpaceItems) + "]";
      case 'W':
      case 'S':
        if (in_class) fail(name_, p_, "unsupported negated class escape inside a class");
        return "[^" + std::string(e == 'W' ? kWordItems : kSpaceItems) + "]";
      default:
        return std::string(p_.substr(i, end - i));
    }
  }

  // Copies the class that starts at `i`; returns the index after its ']'.
  std::size_t translate_class(std::size_t i, std::string& out, bool* word_only) const {
    // A ']' right after '[' or '[^' is taken as a literal. The class counts as word-only when
    // every item is a word byte, \d, or a range within digits, lowercase or uppercase letters, and
    // it is not negated: "[A-Za-z0-9_]" is word-only, "[A-Za-z0-9._~+/-]" is not.
    std::size_t j = i + 1;
    out.push_back('[');
    bool negated = false;
    if (j < p_.size() && p_[j] == '^') {
      negated = true;
      out.push_back('^');
      ++j;
    }
    bool word = true;
    bool first = true;
    char prev_literal = 0;
    while (j < p_.size() && (first || p_[j] != ']')) {
      const char c = p_[j];
      first = false;
      if (c == '\\') {
        if (j + 1 >= p_.size()) fail(name_, p_, "unsupported trailing backslash");
        const std::size_t end = escape_end(j);
        if (p_[j + 1] != 'd') word = false;
        out += translate_escape(j, end, true);
        prev_literal = 0;
        j = end;
      } else if (c == '[') {
        fail(name_, p_, "unsupported nested class");
      } else if (c == '-' && prev_literal != 0 && j + 1 < p_.size() && p_[j + 1] != ']') {
        const char hi = p_[j + 1];
        const bool same_kind = (text::is_ascii_digit(prev_literal) && text::is_ascii_digit(hi)) ||
                               (prev_literal >= 'a' && prev_literal <= 'z' && hi >= 'a' && hi <= 'z') ||
                               (prev_literal >= 'A' && prev_literal <= 'Z' && hi >= 'A' && hi <= 'Z');
        if (!same_kind) word = false;
        out.push_back('-');
        out.push_back(hi);
        prev_literal = 0;
        j += 2;
      } else {
        if (!is_word_byte(c)) word = false;
        out.push_back(c);
        prev_literal = c;
        ++j;
      }
    }
    if (j >= p_.size()) fail(name_, p_, "unsupported unclosed class");
    out.push_back(']');
    *word_only = word && !negated;
    return j + 1;
  }

  std::size_t open_group(std::size_t i, std::string& out) const {
    // Verbs such as (*SKIP) are copied whole up to their ')'.
    if (p_.substr(i, 2) == "(*") {
      const std::size_t close = p_.find(')', i);
      if (close == std::string_view::npos) fail(name_, p_, "unsupported unclosed verb");
      out.append(p_.substr(i, close + 1 - i));
      return close + 1;
    }
    if (p_.substr(i, 2) != "(?") {
      out.push_back('(');
      return i + 1;
    }
    const std::string_view rest = p_.substr(i + 2);
    // Only these group kinds pass; any other "(?", including an inline flag group, aborts.
    for (const std::string_view kind : {":", "=", "!", "<=", "<!", ">", "P<"}) {
      if (rest.substr(0, kind.size()) == kind) {
        out.append("(?");
        out.append(kind);
        return i + 2 + kind.size();
      }
    }
    fail(name_, p_, "unsupported group or inline flag");
  }

  std::size_t quantifier_end(std::size_t i) const {
    std::size_t end = i + 1;
    if (p_[i] == '{') {
      end = p_.find('}', i);
      if (end == std::string_view::npos) fail(name_, p_, "unsupported unclosed repetition");
      ++end;
    }
    if (end < p_.size() && (p_[end] == '?' || p_[end] == '+')) ++end;  // lazy or possessive
    return end;
  }

  // "{0" counts as allowing zero repetitions, as in {0,7}; "?" and "*" always do.
  bool allows_zero(std::size_t i) const {
    return p_[i] == '?' || p_[i] == '*' || (p_[i] == '{' && i + 1 < p_.size() && p_[i + 1] == '0');
  }

  // Whether whatever matches from `j` on begins with a word character.
  bool starts_word_atom(std::size_t j, int depth = 0) const {
    // Depth is capped at 8 levels of nested checks, past which the answer is false, so \b then
    // gets its full two-sided form. A group counts only as "(?:", and only when each top-level
    // alternative starts with a word atom: "(?:AKIA|ASIA)" does. Classes inside are skipped with
    // translate_class, and an optional group or atom passes the decision to what follows it.
    if (j >= p_.size() || depth > 8) return false;
    std::size_t end = 0;
    const char c = p_[j];
    if (p_.substr(j, 3) == "(?:") {
      // A group: every alternative must begin with a word character.
      std::size_t k = j + 3;
      int nesting = 0;
      if (!starts_word_atom(k, depth + 1)) return false;
      for (; k < p_.size(); ++k) {
        const char g = p_[k];
        if (g == '\\') {
          ++k;
        } else if (g == '[') {
          std::string scratch;
          bool ignored = false;
          k = translate_class(k, scratch, &ignored) - 1;
        } else if (g == '(') {
          ++nesting;
        } else if (g == ')') {
          if (nesting-- == 0) break;
        } else if (g == '|' && nesting == 0 && !starts_word_atom(k + 1, depth + 1)) {
          return false;
        }
      }
      end = k + 1;
      if (end < p_.size() && (p_[end] == '?' || p_[end] == '*' || p_[end] == '{') && allows_zero(end)) {
        return starts_word_atom(quantifier_end(end), depth + 1);
      }
      return k < p_.size();
    }
    if (c == '\\') {
      if (j + 1 >= p_.size() || (p_[j + 1] != 'd' && p_[j + 1] != 'w')) return false;
      end = j + 2;
    } else if (c == '[') {
      std::string scratch;
      bool word = false;
      end = translate_class(j, scratch, &word);
      if (!word) return false;
    } else if (is_word_byte(c)) {
      end = j + 1;
    } else {
      return false;
    }
    if (end < p_.size() && (p_[end] == '?' || p_[end] == '*' || p_[end] == '{') && allows_zero(end)) {
      return starts_word_atom(quantifier_end(end), depth + 1);  // absent: what follows decides
    }
    return true;
  }

  // A word boundary written as lookarounds over the word class. When the character on one
  // side is known to be a word character, one lookaround on the other side decides; this
  // keeps PCRE2's start-of-match optimisations working.
  static std::string boundary(bool is_boundary, bool prev_word, bool next_word) {
    // ASCII characters are decided by a plain class; only others need the property lookups.
    const std::string w = "(?:[A-Za-z0-9_]|(?=[^\\x00-\\x7F])[" + std::string(kWordItems) + "])";
    // With a word character known to follow, \b reduces to "not preceded by a word character" and
    // \B to "preceded by one"; the case of a known preceding word character mirrors it. When
    // neither side is known, both are tested.
    if (next_word) return is_boundary ? "(?<!" + w + ")" : "(?<=" + w + ")";
    if (prev_word) return is_boundary ? "(?!" + w + ")" : "(?=" + w + ")";
    if (is_boundary) return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  }

  std::string_view name_;
  std::string_view p_;
  bool multiline_ = false;
};

// One JIT stack, match context and match data per thread, so that searches need no lock and
// allocate nothing once warm.
struct ThreadMatchState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_data* data = nullptr;
  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    // The JIT stack starts at 32 KiB and may grow to 8 MiB; it is assigned only when both objects
    // were created.
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  // PCRE2's free functions accept null, so a partly failed construction is still torn down here.
  ~ThreadMatchState() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
};

ThreadMatchState& thread_state() {
  thread_local ThreadMatchState state;
  return state;
}

// Match data with room for at least `pairs` offset pairs; valid until the next call on this thread.
pcre2_match_data* thread_match_data(std::uint32_t pairs) {
  ThreadMatchState& state = thread_state();
  // The buffer is reused unless a pattern needs more offset pairs; then it is replaced, so a
  // pointer from an earlier call is no longer valid.
  if (state.data == nullptr || pcre2_get_ovector_count(state.data) < pairs) {
    pcre2_match_data_free(state.data);
    state.data = pcre2_match_data_create(pairs, nullptr);
  }
  return state.data;
}

}  // namespace

std::string_view Captures::text(std::string_view subject, std::size_t group) const {
  // An index past the groups or an unmatched group gives an empty view.
  if (group >= groups.size() || !groups[group].matched) return {};
  return subject.substr(groups[group].begin, groups[group].end - groups[group].begin);
}

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  std::uint32_t pairs = 0;  // offset pairs of a match: the groups and the whole match
  bool jit = false;
  ~Compiled() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view name, std::string_view pattern) : name_(name), pattern_(pattern) {}

Regex::~Regex() = default;

namespace {

std::unique_ptr<Regex::Compiled> compile(std::string_view name, std::string_view pattern, unsigned extra) {
  // UTF and UCP make the engine read the subject as code points and give \d and \p their Unicode
  // meaning; newline is fixed to LF for both pattern and subject.
  unsigned options = PCRE2_UTF | PCRE2_UCP | extra;
  const std::string translated = Translator(name, pattern).run(&options);
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_unique<Regex::Compiled>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                 &error, &offset, context);
  pcre2_compile_context_free(context);
  if (compiled->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    char what[320];
    std::snprintf(what, sizeof what, "does not compile at offset %zu: %s", static_cast<std::size_t>(offset),
                  reinterpret_cast<const char*>(message));
    fail(name, pattern, what);
  }
  std::uint32_t groups = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  // One pair per capture group plus one for the whole match, the size thread_match_data is asked
  // for.
  compiled->pairs = groups + 1;
  // Without JIT support the interpreter gives the same results, only slower.
  compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
  return compiled;
}

}  // namespace

const Regex::Compiled& Regex::compiled() const {
  // Compiled once across threads; since a compile error aborts, compiled_ is always set after this
  // call.
  std::call_once(once_, [this] { compiled_ = compile(name_, pattern_, 0); });
  return *compiled_;
}

// Anchoring at compile time keeps the JIT, which an anchored match call would bypass. Without
// the start optimisations: one of them looks ahead through the rest of the text for a
// character the match needs, which at every one of many starts would grow with the square of
// the text's length.
const Regex::Compiled& Regex::anchored() const {
  std::call_once(anchored_once_,
                 [this] { anchored_ = compile(name_, pattern_, PCRE2_ANCHORED | PCRE2_NO_START_OPTIMIZE); });
  return *anchored_;
}

namespace {

// One search from `offset` on text already checked to be valid UTF-8.
Outcome search(const Regex::Compiled& compiled, std::string_view subject, std::size_t offset,
               Captures& captures) {
  pcre2_match_data* data = thread_match_data(compiled.pairs);
  // A failed match data allocation becomes Error.
  if (data == nullptr) return Outcome::Error;
  // The JIT entry skips the argument checks, which matter when a search is tried at many starts.
  const auto match = compiled.jit ? pcre2_jit_match : pcre2_match;
  // NO_UTF_CHECK relies on the caller: find_at and for_each check the subject unless options say
  // it is valid.
  const int rc = match(compiled.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                       PCRE2_NO_UTF_CHECK, data, thread_state().context);
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
  if (rc <= 0) return Outcome::Error;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  captures.groups.assign(compiled.pairs, Group{});
  // rc is one more than the highest pair that was set; pairs at or beyond it stay unmatched.
  for (std::uint32_t g = 0; g < compiled.pairs && g < static_cast<std::uint32_t>(rc); ++g) {
    if (ovector[2 * g] == PCRE2_UNSET) continue;
    captures.groups[g] = {ovector[2 * g], ovector[2 * g + 1], true};
  }
  if (captures.groups[0].end < captures.groups[0].begin) return Outcome::Error;  // \K tricks
  return Outcome::Match;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A start inside a character would be undefined for the engine: such a start fails closed.
bool inside_character(std::string_view subject, std::size_t at) {
  return at < subject.size() && is_continuation_byte(subject[at]);
}

// The leftmost-first match at or after `pos` (a character boundary) on checked text; with a
// candidate scan, tried anchored only where the scan points.
Outcome next_match(const Regex::Compiled& compiled, std::string_view subject, std::size_t pos,
                   const CandidateScan& candidates, Captures& captures) {
  // Without a scan, one unanchored search from pos finds the leftmost match.
  if (!candidates) return search(compiled, subject, pos, captures);
  while (pos <= subject.size()) {
    // Each candidate is tried with the anchored code. After a failure, the search goes on from the
    // larger of resume and at + 1, so it always moves forward: {at 5, resume 6} continues at 6. A
    // candidate before pos, past the end or inside a character is an Error, not skipped.
    const Candidate candidate = candidates(subject, pos);
    if (candidate.at == std::string_view::npos) return Outcome::NoMatch;
    if (candidate.at < pos || candidate.at > subject.size() || inside_character(subject, candidate.at)) {
      return Outcome::Error;
    }
    const Outcome outcome = search(compiled, subject, candidate.at, captures);
    if (outcome != Outcome::NoMatch) return outcome;
    pos = std::max(candidate.resume, candidate.at + 1);
  }
  return Outcome::NoMatch;
}

}  // namespace

Outcome Regex::find_at(std::string_view subject, std::size_t offset, Captures& captures,
                       const SearchOptions& options) const {
  // The start must be a character boundary within the text.
  if (offset > subject.size() || inside_character(subject, offset)) return Outcome::Error;
  if (!options.valid_utf8 && !text::is_valid_utf8(subject)) return Outcome::Error;
  const Compiled& c = options.candidates ? anchored() : compiled();
  return next_match(c, subject, offset, options.candidates, captures);
}

Outcome Regex::for_each(std::string_view subject, const std::function<bool(const Captures&)>& visit,
                        const SearchOptions& options) const {
  if (!options.valid_utf8 && !text::is_valid_utf8(subject)) return Outcome::Error;
  const Compiled& c = options.candidates ? anchored() : compiled();
  Captures captures;
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  bool any = false;
  // E.g. "x*" on "ab": empty matches at 0, 1 and 2 are visited. Each repeat at the same end moves
  // on by one whole character, and the repeat at the end of the text ends the loop.
  while (pos <= subject.size()) {
    const Outcome outcome = next_match(c, subject, pos, options.candidates, captures);
    if (outcome == Outcome::Error) return Outcome::Error;
    if (outcome == Outcome::NoMatch) break;
    const Group whole = captures.groups[0];
    if (whole.begin == whole.end && have_last && whole.end == last_end) {
      // An empty match where the previous one ended is skipped: search again one character on.
      if (whole.end >= subject.size()) break;
      pos = whole.end + text::decode_at(subject, whole.end).length;
      continue;
    }
    any = true;
    // A visitor returning false stops the walk early; the result is still Match.
    if (!visit(captures)) break;
    have_last = true;
    last_end = whole.end;
    pos = whole.end;
  }
  return any ? Outcome::Match : Outcome::NoMatch;
}

bool Regex::is_match(std::string_view subject, bool* error) const {
  Captures captures;
  const Outcome outcome = find_at(subject, 0, captures);
  // The error pointer is optional; without it, an error reads the same as no match.
  if (error != nullptr) *error = outcome == Outcome::Error;
  return outcome == Outcome::Match;
}

CountResult Regex::count(std::string_view subject, const SearchOptions& options) const {
  CountResult result;
  const Outcome outcome = for_each(
      subject,
      [&](const Captures&) {
        ++result.count;
        return true;
      },
      options);
  result.error = outcome == Outcome::Error;
  return result;
}

ReplaceResult Regex::replace_all(std::string_view subject, const Replacer& replacer,
                                 const SearchOptions& options) const {
  // The replacer may decline a match, leaving its text in place and uncounted. text is set only
  // when at least one replacement was made, so a caller keeps its own copy otherwise; "a1b2" with
  // \d to "#" gives "a#b#", count 2.
  ReplaceResult result;
  std::string out;
  std::size_t copied = 0;
  std::string replacement;
  const Outcome outcome = for_each(
      subject,
      [&](const Captures& captures) {
        const Group whole = captures.groups[0];
        replacement.clear();
        if (replacer(subject, captures, replacement)) {
          ++result.count;
          // copied marks the end of the last replaced match; text between replacements, declined
          // matches included, is copied verbatim.
          out.append(subject.substr(copied, whole.begin - copied));
          out.append(replacement);
          copied = whole.end;
        }
        return true;
      },
      options);
  if (outcome == Outcome::Error) {
    // On error nothing partial is returned: the count is reset and text stays empty.
    result.error = true;
    result.count = 0;
    return result;
  }
  if (result.count > 0) {
    out.append(subject.substr(copied));
    result.text = std::move(out);
  }
  return result;
}

ReplaceResult Regex::replace_all(std::string_view subject, std::string_view replacement,
                                 const SearchOptions& options) const {
  return replace_all(
      subject,
      [replacement](std::string_view s, const Captures& captures, std::string& out) {
        // Every match is replaced with the expanded template.
        expand(s, captures, replacement, out);
        return true;
      },
      options);
}

void expand(std::string_view subject, const Captures& captures, std::string_view replacement,
            std::string& out) {
  // "$$" gives '$'. "${n}" with one to four ASCII digits inserts group n, empty when unmatched or
  // absent. Any other '$', such as "${name}" or an unclosed "${", is copied literally. E.g.
  // "${1}[REDACTED]${3}" keeps groups 1 and 3 around a masked middle.
  std::size_t i = 0;
  while (i < replacement.size()) {
    const char c = replacement[i];
    if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] == '{') {
      const std::size_t close = replacement.find('}', i + 2);
      const std::string_view digits =
          close == std::string_view::npos ? std::string_view{} : replacement.substr(i + 2, close - i - 2);
      bool numeric = !digits.empty() && digits.size() <= 4;
      std::size_t group = 0;
      for (const char d : digits) {
        numeric = numeric && text::is_ascii_digit(d);
        // The sum is built even over non-digits, but it is used only when every character was a
        // digit.
        group = group * 10 + static_cast<std::size_t>(d - '0');
      }
      if (numeric) {
        out.append(captures.text(subject, group));
        i = close + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
}

}  // namespace collector_parser::regex
