// Finding goldens and their inputs in real directories of fixtures and samples.
#include "vantrel_test/golden_cases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel_test/files.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace vantrel_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One row of the table: the files to create in each directory, the mode to search in, and the
// cases and problems expected.
struct Layout {
  const char* name;
  std::vector<std::string> fixtures;
  std::vector<std::string> samples;
  GoldenInputs inputs;
  // Each as "<golden>: <dir>/<input> ...", the directory "fixtures" or "samples".
  std::vector<std::string> cases;
  // A piece of each problem, in the order they are named.
  std::vector<std::string> problems;
};

// Every row searches with prefix "a", so the b_ files and a_notes.md only check that other
// prefixes and suffixes are ignored. a_unused.jsonl has no golden and is never picked. Problems
// are listed in the order the code finds them, so inputs without a golden come before goldens
// without an input.
const Layout kLayouts[] = {
    {"an input of its own, forms of one transcript and a sample",
     {"a_one.expected", "a_one.jsonl", "a_forms.expected", "a_forms_y.jsonl", "a_forms_x.jsonl",
      "a_real.expected", "b_other.expected", "b_other.jsonl", "a_notes.md"},
     {"a_real.jsonl", "a_unused.jsonl"},
     GoldenInputs::WithSamples,
     {"a_forms: fixtures/a_forms_x.jsonl fixtures/a_forms_y.jsonl", "a_one: fixtures/a_one.jsonl",
      "a_real: samples/a_real.jsonl"},
     {}},
    {"the goldens of samples left to their own tests",
     {"a_one.expected", "a_one.jsonl", "a_real.expected"},
     {"a_real.jsonl"},
     GoldenInputs::FixturesOnly,
     {"a_one: fixtures/a_one.jsonl"},
     {}},
    {"a fixture of its own wins over the sample of its name",
     {"a_real.expected", "a_real.jsonl"},
     {"a_real.jsonl"},
     GoldenInputs::WithSamples,
     {"a_real: fixtures/a_real.jsonl"},
     {}},
    {"an input belongs to the longest golden name it starts with",
     {"a_tool.expected", "a_tool.jsonl", "a_tool_calls.expected", "a_tool_calls_x.jsonl"},
     {},
     GoldenInputs::FixturesOnly,
     {"a_tool: fixtures/a_tool.jsonl", "a_tool_calls: fixtures/a_tool_calls_x.jsonl"},
     {}},
    {"a golden without an input and inputs without a golden",
     {"a_one.expected", "a_one.jsonl", "a_lost.expected", "a_onex.jsonl", "a_stray.jsonl"},
     {},
     GoldenInputs::WithSamples,
     {"a_one: fixtures/a_one.jsonl"},
     {"fixture a_onex.jsonl has no golden", "fixture a_stray.jsonl has no golden",
      "golden a_lost.expected has no input"}},
    {"no golden of the prefix",
     {"b_other.expected", "b_other.jsonl"},
     {},
     GoldenInputs::WithSamples,
     {},
     {"no golden a*.expected with an input"}},
    {"only goldens of samples, left to their own tests",
     {"a_real.expected"},
     {"a_real.jsonl"},
     GoldenInputs::FixturesOnly,
     {},
     {"no golden a*.expected with an input"}},
};

TEST(GoldenCases, FoundByNameInTheFixtureDirectory) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const TempDir root("vantrel-golden");
    // Only the fixture directory is made outright. A row without samples leaves no samples
    // directory, and the lookup there simply finds nothing.
    std::filesystem::create_directories(root.path() / "fixtures");
    // Contents don't matter, since goldens and inputs are matched by name alone.
    for (const auto& file : layout.fixtures) write_file(root.path() / "fixtures" / file, "{}\n");
    for (const auto& file : layout.samples) write_file(root.path() / "samples" / file, "{}\n");

    const auto found =
        find_golden_cases(root.path() / "fixtures", root.path() / "samples", "a", layout.inputs);
    std::vector<std::string> cases;
    for (const auto& golden : found.cases) {
      std::string text = golden.name + ":";
      // Paths relative to the root give the "fixtures/..." or "samples/..." form the rows use.
      for (const auto& input : golden.inputs) text += " " + input.lexically_relative(root.path()).string();
      cases.push_back(text);
    }
    // ElementsAreArray also checks order: goldens by name, and each golden's inputs sorted.
    EXPECT_THAT(cases, ElementsAreArray(layout.cases));
    // The count is checked first because the loop below indexes found.problems by the expected
    // count. A mismatch ends the whole test, skipping later rows, and prints the problems found.
    ASSERT_EQ(found.problems.size(), layout.problems.size()) << ::testing::PrintToString(found.problems);
    for (std::size_t i = 0; i < layout.problems.size(); ++i) {
      // Only a piece of each message is compared, because full messages carry the temporary paths.
      EXPECT_THAT(found.problems[i], HasSubstr(layout.problems[i]));
    }
  }
}

TEST(GoldenCases, MissingDirectoryIsAProblem) {
  const TempDir root("vantrel-golden");
  // Samples point at the root, but they are never reached, since an unreadable fixture directory
  // returns at once.
  const auto found = find_golden_cases(root.path() / "absent", root.path(), "a", GoldenInputs::WithSamples);
  EXPECT_TRUE(found.cases.empty());
  ASSERT_EQ(found.problems.size(), 1u);
  EXPECT_THAT(found.problems[0], HasSubstr("cannot read the fixture directory"));
}

}  // namespace
}  // namespace vantrel_test
