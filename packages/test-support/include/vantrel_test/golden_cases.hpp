// Finding golden files and the transcripts that give them, by their names in a fixture
// directory, so that a fixture added beside its golden is run without being listed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_test {

// A golden file ("<name>.expected") and the transcripts that must each give it, sorted.
struct GoldenCase {
  std::string name;
  std::vector<std::filesystem::path> inputs;
};

// Where a golden's transcript may live besides the fixture directory.
enum class GoldenInputs {
  // Nowhere: a golden whose input is a shared sample is left out (the test that gives the
  // sample its own context runs it).
  FixturesOnly,
  // A golden with no fixture of its own takes the shared sample of its name.
  WithSamples,
};

struct GoldenCases {
  std::vector<GoldenCase> cases;  // sorted by name
  std::vector<std::string> problems;
};

// The goldens in `fixtures` whose names start with `prefix`, each with its inputs: the
// fixture "<name>.jsonl" and the fixtures "<name>_<form>.jsonl", other forms of one
// transcript (an input belongs to the longest golden name it starts with); when it has
// none, the sample "<name>.jsonl" in `samples` (see GoldenInputs). Names a problem for a
// golden with no input anywhere, for a fixture "<prefix>*.jsonl" that belongs to no golden,
// for a fixture directory that cannot be read, and when no golden is left with an input.
// Reads only directory entries.
GoldenCases find_golden_cases(const std::filesystem::path& fixtures, const std::filesystem::path& samples,
                              std::string_view prefix, GoldenInputs inputs);

}  // namespace vantrel_test
