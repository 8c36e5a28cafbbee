/*
 * Pairs each golden file named prefix*.expected with its .jsonl inputs in a fixture directory. A
 * golden with no fixture input may instead use the input of the same name in a samples directory.
 * Anything that cannot be paired is reported as a problem string rather than a failure. stems
 * lists the matching names for each suffix, sorted; find_golden_cases then gives every fixture
 * input to one golden and walks the goldens in name order to build the cases.
 */
#include "vantrel_test/golden_cases.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

namespace vantrel_test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGolden = ".expected";
constexpr std::string_view kInput = ".jsonl";

// The stems of the files in `dir` named `prefix`*`suffix`, sorted; nullopt when `dir`
// cannot be listed.
std::optional<std::vector<std::string>> stems(const fs::path& dir, std::string_view prefix,
                                              std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length check keeps prefix and suffix from overlapping, so every stem kept still starts
    // with the prefix.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
      continue;
    }
    std::error_code type_ec;
    // An entry whose type cannot be read counts as not a regular file and is skipped.
    if (it->is_regular_file(type_ec)) out.push_back(name.substr(0, name.size() - suffix.size()));
  }
  if (ec) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

GoldenCases find_golden_cases(const fs::path& fixtures, const fs::path& samples, std::string_view prefix,
                              GoldenInputs inputs) {
  GoldenCases found;
  const auto goldens = stems(fixtures, prefix, kGolden);
  const auto fixture_inputs = stems(fixtures, prefix, kInput);
  if (!goldens || !fixture_inputs) {
    found.problems.push_back("cannot read the fixture directory " + fixtures.string());
    return found;
  }

  std::map<std::string, std::vector<fs::path>> of_golden;
  // Inserting each golden with an empty list lets goldens without fixture inputs reach the sample
  // lookup below.
  for (const auto& golden : *goldens) of_golden[golden];
  for (const auto& input : *fixture_inputs) {
    // The longest golden name that is the input's, or the input's up to a "_<form>".
    const std::string* owner = nullptr;
    for (const auto& golden : *goldens) {
      // The index is in range because an input that starts with the golden and differs from it is
      // longer. For example, a_forms_x belongs to a_forms, but a_onex does not belong to a_one.
      const bool mine = input == golden || (input.starts_with(golden) && input[golden.size()] == '_');
      // a_tool_calls_x matches both a_tool and a_tool_calls, and the longer one wins.
      if (mine && (owner == nullptr || golden.size() > owner->size())) owner = &golden;
    }
    if (owner == nullptr) {
      found.problems.push_back("fixture " + input + std::string(kInput) + " has no golden in " +
                               fixtures.string());
      continue;
    }
    of_golden[*owner].push_back(fixtures / (input + std::string(kInput)));
  }

  for (auto& [golden, paths] : of_golden) {
    if (paths.empty()) {
      const fs::path sample = samples / (golden + std::string(kInput));
      std::error_code ec;
      if (!fs::is_regular_file(sample, ec)) {
        found.problems.push_back("golden " + golden + std::string(kGolden) + " has no input: neither " +
                                 (fixtures / (golden + std::string(kInput))).string() + " nor " +
                                 sample.string());
        continue;
      }
      // Under FixturesOnly, a golden whose only input is a sample is dropped, yielding neither a
      // case nor a problem.
      if (inputs == GoldenInputs::FixturesOnly) continue;
      paths.push_back(sample);
    }
    found.cases.push_back(GoldenCase{golden, std::move(paths)});
  }
  if (found.cases.empty() && found.problems.empty()) {
    found.problems.push_back("no golden " + std::string(prefix) + "*" + std::string(kGolden) +
                             " with an input in " + fixtures.string());
  }
  return found;
}

}  // namespace vantrel_test
