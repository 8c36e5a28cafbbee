#include "collector_parser/tool_signals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

namespace collector_parser::tool_signals {
namespace {

using collector_contracts::enums::ErrorCategory;
using collector_contracts::enums::ErrorCategoryCoverage;
using collector_contracts::enums::NavigationHintCoverage;
using collector_contracts::enums::NavigationKind;
using collector_contracts::enums::ToolStatus;

TEST(ClassifyNavigation, KnownProgramsAndHints) {
  struct Case {
    const char* command;
    NavigationKind kind;
    const char* path;
    const char* pattern;
  };
  const Case cases[] = {
      {"cat a.txt | grep x", NavigationKind::FileRead, "a.txt", ""},
      {"cd src && ls", NavigationKind::DirectoryChange, "src", ""},
      {"cd", NavigationKind::DirectoryChange, "", ""},
      {"ls -la build", NavigationKind::DirectoryList, "build", ""},
      {"nl -ba main.c", NavigationKind::FileRead, "main.c", ""},
      {"sed -n '1,20p' file.txt", NavigationKind::FileRead, "file.txt", "1,20p"},
      {"sed -e s/a/b/ f", NavigationKind::FileRead, "f", "s/a/b/"},
      {"sed -n p", NavigationKind::FileRead, "p", ""},
      {"grep -rn needle src/", NavigationKind::Search, "src/", "needle"},
      {"rg -e foo src", NavigationKind::Search, "src", "foo"},
      {"rg -g '*.md' foo", NavigationKind::Search, "", "foo"},
      {"grep -f list.txt x y", NavigationKind::Search, "y", "x"},
      {"grep --regexp=foo bar", NavigationKind::Search, "bar", "foo"},
      {"grep -e", NavigationKind::Search, "", ""},
      {"grep -- -x y", NavigationKind::Search, "", "y"},  // "--" is dropped, then -x is an option
      {"grep --glob=x p", NavigationKind::Search, "", "p"},
      {"RG x", NavigationKind::Search, "", "x"},
      {"/usr/bin/GREP x f", NavigationKind::Search, "f", "x"},
      {"'C:\\tools\\rg' x", NavigationKind::Search, "", "x"},
      {"grep '' x", NavigationKind::Search, "", "x"},
      {"find", NavigationKind::Search, ".", ""},
      {"find -name x", NavigationKind::Search, ".", "x"},
      {"find . -name '*.md'", NavigationKind::Search, ".", "*.md"},
      {"find src -type f", NavigationKind::Search, "src", ""},
      {"find ( -name a )", NavigationKind::Search, ".", "a"},
      {"find ! -name a", NavigationKind::Search, ".", "a"},
      {"find -L -- -x", NavigationKind::Search, "-x", ""},
      {"find -H -L src -iname=Y", NavigationKind::Search, "src", "Y"},
      {"find -- -- ", NavigationKind::Search, ".", ""},
      {"find '' -path p", NavigationKind::Search, ".", "p"},  // empty quotes give no word
  };
  for (const Case& c : cases) {
    const NavigationClassification got = classify_navigation(c.command);
    EXPECT_TRUE(got.is_navigation) << c.command;
    EXPECT_EQ(got.hint_coverage, NavigationHintCoverage::Structured) << c.command;
    EXPECT_EQ(got.kind, c.kind) << c.command;
    EXPECT_EQ(got.path_hint, c.path) << c.command;
    EXPECT_EQ(got.pattern_hint, c.pattern) << c.command;
  }
}

TEST(ClassifyNavigation, UnknownAndNotApplicableShapes) {
  const NavigationClassification unknown{false, NavigationKind::None, NavigationHintCoverage::Unknown, "",
                                         ""};
  const NavigationClassification not_applicable{false, NavigationKind::None,
                                                NavigationHintCoverage::NotApplicable, "", ""};
  for (const char* command :
       {"git commit -m \"x\"", "C:\\tools\\rg x", "rg.exe x", "''", "|", "/ x", "make"}) {
    EXPECT_EQ(classify_navigation(command), unknown) << command;
  }
  EXPECT_EQ(classify_navigation(std::nullopt), not_applicable);
  EXPECT_EQ(classify_navigation(" \u00A0\u2028 "), not_applicable);
}

TEST(ClassifyFind, EmptyWordIsAnEmptyRoot) {
  const std::vector<std::string> words = {"find", "", "-name", "x"};
  const NavigationClassification got = classify_find(words);
  EXPECT_EQ(got.path_hint, "");
  EXPECT_EQ(got.pattern_hint, "x");
}

TEST(FlagHelpers, PositionalArgsAndFlagValue) {
  const std::vector<std::string> words = {"grep", "-e", "-v", "--", "", "-n", "x", "--file", "f", "y"};
  constexpr std::array<std::string_view, 2> value_flags = {"-e", "--file"};
  EXPECT_THAT(positional_args(words, value_flags), ::testing::ElementsAre("", "x", "y"));
  EXPECT_EQ(flag_value(words, value_flags), "-v");  // the next word whatever it looks like
  const std::vector<std::string> eq = {"grep", "--file=a", "-e", "b"};
  EXPECT_EQ(flag_value(eq, value_flags), "a");  // the first matching word decides
  const std::vector<std::string> last = {"grep", "-e"};
  EXPECT_EQ(flag_value(last, value_flags), std::nullopt);
  const std::vector<std::string> program_only = {"-e", "x"};
  EXPECT_EQ(flag_value(program_only, value_flags), std::nullopt);  // the program is not a flag
}

TEST(ClassifyToolError, PhraseGroupsInOrder) {
  struct Case {
    ToolStatus status;
    std::optional<std::string_view> text;
    ErrorCategoryCoverage coverage;
    ErrorCategory category;
  };
  const Case cases[] = {
      {ToolStatus::Success, "ENOENT", ErrorCategoryCoverage::NotApplicable, ErrorCategory::Unknown},
      {ToolStatus::Unknown, "ENOENT", ErrorCategoryCoverage::NotApplicable, ErrorCategory::Unknown},
      {ToolStatus::Failure, std::nullopt, ErrorCategoryCoverage::Unknown, ErrorCategory::Unknown},
      {ToolStatus::Failure, " \u00A0\n", ErrorCategoryCoverage::Unknown, ErrorCategory::Unknown},
      {ToolStatus::Failure, "boom", ErrorCategoryCoverage::Classified, ErrorCategory::Other},
      {ToolStatus::Failure, "ENOENT: no such file", ErrorCategoryCoverage::Classified,
       ErrorCategory::MissingFile},
      {ToolStatus::Failure, "EISDIR: illegal operation on a directory, read",
       ErrorCategoryCoverage::Classified, ErrorCategory::ReadDirectory},
      {ToolStatus::Failure, "File has not been read yet. Read it first before writing to it.",
       ErrorCategoryCoverage::Classified, ErrorCategory::EditBeforeRead},
      {ToolStatus::Failure, "stalemate", ErrorCategoryCoverage::Classified,
       ErrorCategory::StaleFileBeforeEdit},
      {ToolStatus::Failure, "Input validation failed: expected type string",
       ErrorCategoryCoverage::Classified, ErrorCategory::ExternalSchemaValidation},
      {ToolStatus::Failure, "zsh: command not found: rg", ErrorCategoryCoverage::Classified,
       ErrorCategory::RuntimeEnvMismatch},
      {ToolStatus::Failure, "Missing Required parameter", ErrorCategoryCoverage::Classified,
       ErrorCategory::ToolInputValidation},
      {ToolStatus::Failure, "The user rejected it", ErrorCategoryCoverage::Classified,
       ErrorCategory::HumanOrPolicyRejection},
      {ToolStatus::Failure, "Unknown tool: Foo", ErrorCategoryCoverage::Classified,
       ErrorCategory::WrongToolName},
      {ToolStatus::Failure, "File content (300KB) exceeds maximum allowed size",
       ErrorCategoryCoverage::Classified, ErrorCategory::OversizedRead},
      {ToolStatus::Failure, "is a directory ... too large", ErrorCategoryCoverage::Classified,
       ErrorCategory::ReadDirectory},
      {ToolStatus::Failure, "\u0130S A DIRECTORY", ErrorCategoryCoverage::Classified, ErrorCategory::Other},
  };
  for (const Case& c : cases) {
    const auto [coverage, category] = classify_tool_error(c.status, c.text);
    EXPECT_EQ(coverage, c.coverage) << c.text.value_or("(none)");
    EXPECT_EQ(category, c.category) << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace collector_parser::tool_signals
