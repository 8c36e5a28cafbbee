/*
 * Sorts a shell command into a navigation kind (search, file read, directory list or change) with
 * a path and pattern hint, and sorts a failed tool's error text into an error category.
 * classify_navigation trims and splits the command, lower-cases text::base_name of the first word
 * and hands the words to one helper per program. The helpers share positional_args and flag_value,
 * which both start at word 1 so the program name is never read as an argument. classify_tool_error
 * reads only failures, lower-cases the trimmed text and returns the first phrase group in table
 * order that has a substring match, or Other.
 */
#include "collector_parser/tool_signals.hpp"

#include <array>

#include "collector_parser/text.hpp"

namespace collector_parser::tool_signals {

using collector_contracts::enums::ErrorCategory;
using collector_contracts::enums::ErrorCategoryCoverage;
using collector_contracts::enums::NavigationHintCoverage;
using collector_contracts::enums::NavigationKind;
using collector_contracts::enums::ToolStatus;

namespace {

// Flags whose next word is the search pattern for both rg and grep; without one, search takes the
// first positional as the pattern.
constexpr std::array<std::string_view, 2> kSearchPatternFlags = {"-e", "--regexp"};
// Flags whose next word is a value, so positional_args skips that word instead of taking it as the
// pattern or path.
constexpr std::array<std::string_view, 6> kRgValueFlags = {"-e", "--regexp", "-g", "--glob", "-t", "-T"};
constexpr std::array<std::string_view, 4> kGrepValueFlags = {"-e", "--regexp", "-f", "--file"};
// -f is listed so its script file name is skipped as a value, but only -e (kSedScriptFlag) is read
// as a pattern.
constexpr std::array<std::string_view, 2> kSedValueFlags = {"-e", "-f"};
constexpr std::array<std::string_view, 1> kSedScriptFlag = {"-e"};
// find tests whose value becomes the pattern hint; flag_value scans the words in order, so the
// first of these present wins.
constexpr std::array<std::string_view, 4> kFindPatternFlags = {"-name", "-iname", "-path", "-regex"};
// Options that may come before find's starting path; once "--" is among them, the next word is
// taken as the root whatever it looks like.
constexpr std::array<std::string_view, 4> kFindLeadingOptions = {"--", "-H", "-L", "-P"};

// Linear scan, since the lists hold at most six entries.
bool contains(std::span<const std::string_view> list, std::string_view word) {
  for (const std::string_view entry : list) {
    if (entry == word) return true;
  }
  return false;
}

// The braces fill NavigationClassification in its field order, with coverage always Structured,
// including when path and pattern are empty.
NavigationClassification structured(NavigationKind kind, std::string path, std::string pattern) {
  return {true, kind, NavigationHintCoverage::Structured, std::move(path), std::move(pattern)};
}

// Used when the command has words but no known program; a null or blank command instead gets a
// default result from classify_navigation.
NavigationClassification unknown_shape() {
  NavigationClassification result;
  result.hint_coverage = NavigationHintCoverage::Unknown;
  return result;
}

// Example with kRgValueFlags: "rg -n foo src" has no -e, "-n" is dropped as a dash word,
// positionals are [foo, src], so pattern "foo" and path "src". "grep -e foo src" takes "foo" from
// the flag; "foo" is skipped as the flag's value, so positionals are [src] and the path is "src".
NavigationClassification search(std::span<const std::string> words,
                                std::span<const std::string_view> value_flags) {
  std::string pattern = flag_value(words, kSearchPatternFlags).value_or("");
  std::vector<std::string> positionals = positional_args(words, value_flags);
  std::size_t next = 0;
  // The first positional is used as the pattern only when no -e/--regexp gave one; otherwise it is
  // the path.
  if (pattern.empty() && !positionals.empty()) pattern = positionals[next++];
  // A command with no second word left, such as "rg foo", gets an empty path.
  std::string path = next < positionals.size() ? positionals[next] : "";
  return structured(NavigationKind::Search, std::move(path), std::move(pattern));
}

// The path is the last positional and the pattern the first positional whose text differs from it.
// "sed -n 1,20p a.txt" gives positionals [1,20p, a.txt], path "a.txt", pattern "1,20p". "sed -e
// s/a/b/ f" gives positionals [f] because the script is skipped as -e's value, so the pattern
// comes from the -e flag.
NavigationClassification sed(std::span<const std::string> words) {
  const std::vector<std::string> positionals = positional_args(words, kSedValueFlags);
  std::string path = positionals.empty() ? "" : positionals.back();
  std::optional<std::string> pattern;
  for (const std::string& word : positionals) {
    // Compared by text, so a positional that equals the path word is skipped as well, not only the
    // last one.
    if (word != path) {
      pattern = word;
      break;
    }
  }
  // Falls back to -e only when every positional matched the path; with neither, the pattern is
  // empty.
  if (!pattern) pattern = flag_value(words, kSedScriptFlag);
  return structured(NavigationKind::FileRead, std::move(path), pattern.value_or(""));
}

// No value flags, so every word not starting with '-' counts; "ls -la" gives an empty path.
NavigationClassification first_positional(std::span<const std::string> words, NavigationKind kind) {
  const std::vector<std::string> positionals = positional_args(words, {});
  return structured(kind, positionals.empty() ? "" : positionals.front(), "");
}

}  // namespace

// Word 0 (the program) is never looked at. A listed value flag makes the next word skipped
// whatever it is, even a "-" word, and a value flag as the last word just ends the loop. Words
// starting with '-' are dropped, so "--regexp=x" consumes nothing.
std::vector<std::string> positional_args(std::span<const std::string> words,
                                         std::span<const std::string_view> value_flags) {
  std::vector<std::string> out;
  bool skip_next = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only one word is skipped after each value flag.
    if (skip_next) {
      skip_next = false;
    } else if (word == "--") {
      // Dropped; it does not end option parsing here.
    } else if (contains(value_flags, word)) {
      skip_next = true;
    } else if (word.empty() || word.front() != '-') {
      // An empty word is kept as a positional; the empty() test comes first so front() is never
      // called on an empty string.
      out.push_back(word);
    }
  }
  return out;
}

// The first word from index 1 that is a listed flag or "flag=value" decides the result. In the
// separate form the next word is returned; a flag that is the last word gives nullopt without
// looking further. Example: "--regexp=foo" and "-e=foo" both yield "foo".
std::optional<std::string> flag_value(std::span<const std::string> words,
                                      std::span<const std::string_view> flags) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (contains(flags, word)) {
      if (i + 1 < words.size()) return words[i + 1];
      return std::nullopt;
    }
    for (const std::string_view flag : flags) {
      // size() greater than the flag's size makes sure word[flag.size()] exists before the '=' is
      // checked.
      if (word.size() > flag.size() && word.substr(0, flag.size()) == flag && word[flag.size()] == '=') {
        return std::string(word.substr(flag.size() + 1));
      }
    }
  }
  return std::nullopt;
}

// The root defaults to "." and stays so for a bare "find". Leading options are skipped only when
// words[1] is one of them. Example "find -L src -name x": -L is skipped, "src" becomes the root
// and "x" the pattern. In "find -name x", "-name" looks like an expression, so the root stays ".".
NavigationClassification classify_find(std::span<const std::string> words) {
  std::string root = ".";
  if (words.size() >= 2) {
    std::size_t i = 1;
    bool after_double_dash = false;
    if (contains(kFindLeadingOptions, words[1])) {
      while (i < words.size() && contains(kFindLeadingOptions, words[i])) {
        // Remembers "--" so that a following "-name" or "(" is still taken as the root.
        if (words[i] == "--") after_double_dash = true;
        ++i;
      }
    }
    if (i < words.size()) {
      const std::string& word = words[i];
      // An empty word is taken as the root here, which also keeps front() from being called on it.
      if (after_double_dash || word.empty()) {
        root = word;
      } else if (word.front() != '-' && word != "!" && word != "(") {
        root = word;
      }
    }
  }
  // The pattern is read over all words, including any leading options.
  return structured(NavigationKind::Search, std::move(root),
                    flag_value(words, kFindPatternFlags).value_or(""));
}

// A null or blank command gives a default result. A command that splits into no words gives
// Unknown coverage. Program names are matched after lower-casing, so "RG" goes to the rg branch.
NavigationClassification classify_navigation(std::optional<std::string_view> command) {
  if (!command) return {};
  const std::string_view trimmed = text::trim(*command);
  if (trimmed.empty()) return {};
  const std::vector<std::string> words = text::split_command_words(trimmed);
  if (words.empty()) return unknown_shape();
  const std::string program = text::ascii_lower(text::base_name(words[0]));
  if (program == "rg") return search(words, kRgValueFlags);
  if (program == "grep") return search(words, kGrepValueFlags);
  if (program == "find") return classify_find(words);
  if (program == "sed") return sed(words);
  if (program == "cat" || program == "nl") return first_positional(words, NavigationKind::FileRead);
  if (program == "ls") return first_positional(words, NavigationKind::DirectoryList);
  if (program == "cd") return first_positional(words, NavigationKind::DirectoryChange);
  return unknown_shape();
}

namespace {

// Each group has exactly four phrases; an empty phrase pads a group that has fewer.
struct PhraseGroup {
  ErrorCategory category;
  std::array<std::string_view, 4> phrases;
};

// Table order decides between groups: "invalid input: file not found" is MissingFile, because that
// group comes before ToolInputValidation. Matching is by substring, so any text containing "stale"
// is StaleFileBeforeEdit unless an earlier group matched.
constexpr PhraseGroup kPhraseGroups[] = {
    {ErrorCategory::MissingFile,
     {"no such file or directory", "enoent", "cannot find file", "file not found"}},
    {ErrorCategory::ReadDirectory, {"is a directory", "eisdir", "cannot read directory", ""}},
    {ErrorCategory::EditBeforeRead, {"must read", "read it first", "has not been read", "read before edit"}},
    {ErrorCategory::StaleFileBeforeEdit, {"modified since", "stale", "file changed", "out of date"}},
    {ErrorCategory::ExternalSchemaValidation,
     {"schema validation", "json schema", "invalid schema", "validation failed"}},
    {ErrorCategory::RuntimeEnvMismatch,
     {"command not found", "cannot find module", "module not found", "no such command"}},
    {ErrorCategory::ToolInputValidation,
     {"invalid arguments", "invalid input", "missing required", "expected type"}},
    {ErrorCategory::HumanOrPolicyRejection,
     {"user rejected", "not approved", "approval denied", "policy violation"}},
    {ErrorCategory::WrongToolName, {"tool not found", "unknown tool", "no such tool", "invalid tool name"}},
    {ErrorCategory::OversizedRead, {"too large", "exceeds maximum", "maximum read", "oversized"}},
};

}  // namespace

// A status other than Failure gives NotApplicable. A failure with missing or blank text gives
// Unknown coverage. Every other failure is Classified, as Other when no phrase matches. Matching
// is done on ASCII-lower-cased text, so "ENOENT" matches "enoent".
std::pair<ErrorCategoryCoverage, ErrorCategory> classify_tool_error(
    ToolStatus status, std::optional<std::string_view> error_text) {
  if (status != ToolStatus::Failure) return {ErrorCategoryCoverage::NotApplicable, ErrorCategory::Unknown};
  const std::string_view trimmed = error_text ? text::trim(*error_text) : std::string_view{};
  if (trimmed.empty()) return {ErrorCategoryCoverage::Unknown, ErrorCategory::Unknown};
  const std::string folded = text::ascii_lower(trimmed);
  for (const PhraseGroup& group : kPhraseGroups) {
    for (const std::string_view phrase : group.phrases) {
      // The empty padding phrase is skipped; find with an empty needle succeeds at position 0, so
      // without this check every unmatched failure would land in ReadDirectory.
      if (!phrase.empty() && folded.find(phrase) != std::string::npos) {
        return {ErrorCategoryCoverage::Classified, group.category};
      }
    }
  }
  return {ErrorCategoryCoverage::Classified, ErrorCategory::Other};
}

}  // namespace collector_parser::tool_signals
