// Fixed regular expressions on PCRE2 (UTF, UCP, JIT) with the matching rules the parser's
// patterns are written for:
//   - `\w`, `\b`, `\B` use Alphabetic + marks + decimal digits + connector punctuation +
//     join controls as word characters; `\s` is the White_Space property; `\d` is Nd;
//   - `$` matches only at the very end (before '\n' or at the end under (?m)); `^` only at
//     the start (after any '\n' under (?m));
//   - successive matches do not overlap, and an empty match right where the previous match
//     ended is skipped;
//   - replacement templates use "${N}" (an unset group is empty) and "$$".
// Flags are written as one leading group such as "(?i)" or "(?im)".
//
// A pattern is compiled once, on first use, and shared read-only; a pattern that does not
// compile stops the process with a message that begins with the pattern's name. A match
// error (match limit, JIT stack, invalid UTF-8) is reported as an error, never as "no match".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collector_parser::regex {

struct Group {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool matched = false;
};

// Group 0 is the whole match.
struct Captures {
  std::vector<Group> groups;
  std::string_view text(std::string_view subject, std::size_t group) const;
};

enum class Outcome { Match, NoMatch, Error };

struct CountResult {
  std::size_t count = 0;
  bool error = false;
};

struct ReplaceResult {
  std::optional<std::string> text;  // nothing when no match was replaced
  std::size_t count = 0;            // matches replaced
  bool error = false;
};

// Decides for one match whether it is replaced; appends the replacement to `out` and
// returns true, or returns false to keep the match's text.
using Replacer = std::function<bool(std::string_view subject, const Captures& captures, std::string& out)>;

// Where a match may begin: `at` is the first position at or after `from` (a character
// boundary) where a match can start, npos when none can; when the match tried at `at` fails,
// the search goes on from `resume`, a character boundary after `at`. A scan must never pass
// over a position where a match can start: the matches are then exactly those of a plain search.
struct Candidate {
  std::size_t at = std::string_view::npos;
  std::size_t resume = std::string_view::npos;
};
using CandidateScan = std::function<Candidate(std::string_view subject, std::size_t from)>;

struct SearchOptions {
  bool valid_utf8 = false;             // the caller has checked the subject already
  CandidateScan candidates = nullptr;  // try the pattern only where this scan points, anchored
};

class Regex {
 public:
  Regex(std::string_view name, std::string_view pattern);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  std::string_view name() const { return name_; }
  std::string_view pattern() const { return pattern_; }

  // The leftmost-first match starting at or after `offset`. Unless `options.valid_utf8`
  // says the caller has checked it, the whole subject is checked as UTF-8 first, so a
  // loop over the matches of one text passes that flag after checking the text once.
  // Error when `offset` lies past the end or inside a character.
  Outcome find_at(std::string_view subject, std::size_t offset, Captures& captures,
                  const SearchOptions& options = {}) const;

  bool is_match(std::string_view subject, bool* error) const;

  // Number of successive non-overlapping matches.
  CountResult count(std::string_view subject, const SearchOptions& options = {}) const;

  // Replaces every match with the template.
  ReplaceResult replace_all(std::string_view subject, std::string_view replacement,
                            const SearchOptions& options = {}) const;
  ReplaceResult replace_all(std::string_view subject, const Replacer& replacer,
                            const SearchOptions& options = {}) const;

  // Calls `visit` for each successive match until it returns false.
  Outcome for_each(std::string_view subject, const std::function<bool(const Captures& captures)>& visit,
                   const SearchOptions& options = {}) const;

  // The engine's compiled form, opaque outside the implementation.
  struct Compiled;

 private:
  const Compiled& compiled() const;
  const Compiled& anchored() const;

  std::string name_;
  std::string pattern_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Compiled> compiled_;
  mutable std::once_flag anchored_once_;
  mutable std::unique_ptr<Compiled> anchored_;
};

// Appends `replacement` with "${N}" and "$$" expanded for one match.
void expand(std::string_view subject, const Captures& captures, std::string_view replacement,
            std::string& out);

}  // namespace collector_parser::regex
