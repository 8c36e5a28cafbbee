// Golden-file support: a transcript fixture in, its facts out, one fact per line. The
// fixtures are those of the test program that includes this (VANTREL_FIXTURES_DIR); the
// goldens and their inputs are found by name, so a fixture added beside its golden is run
// without being listed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/facts.hpp"
#include "collector_contracts/json.hpp"
#include "vantrel_test/files.hpp"
#include "vantrel_test/golden_cases.hpp"
#include "vantrel_test/samples.hpp"

namespace vantrel_test {

inline std::string fixture_path(const std::string& name) {
  return std::string(VANTREL_FIXTURES_DIR) + "/" + name;
}

// Each line of the text parsed as one record; lines that are not JSON are left out, as
// the transcript reader does.
inline std::vector<collector_contracts::json::Value> records_in(const std::string& text) {
  std::vector<collector_contracts::json::Value> records;
  collector_contracts::json::Parser parser;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (auto value = parser.parse(line)) records.push_back(std::move(*value));
  }
  return records;
}

// The records of a fixture of this test program, or of a shared sample when it has none
// of that name.
inline std::vector<collector_contracts::json::Value> read_records(const std::string& name) {
  const std::string path = fixture_path(name);
  return records_in(std::filesystem::exists(path) ? read_file(path) : read_sample(name));
}

// Records written inline in a test, one JSON text each.
inline std::vector<collector_contracts::json::Value> records_of(
    std::initializer_list<std::string_view> lines) {
  collector_contracts::json::Parser parser;
  std::vector<collector_contracts::json::Value> records;
  for (const auto line : lines) {
    auto value = parser.parse(line);
    EXPECT_TRUE(value.has_value()) << line;
    if (value) records.push_back(std::move(*value));
  }
  return records;
}

template <typename T>
void render_list(std::string& out, const char* key, const std::vector<T>& facts) {
  out += "# ";
  out += key;
  out += '\n';
  for (const auto& fact : facts) {
    collector_contracts::facts::write_json(out, fact);
    out += '\n';
  }
}

inline std::string render(const collector_contracts::facts::SessionFacts& facts) {
  std::string out;
  render_list(out, "messages", facts.messages);
  render_list(out, "tool_events", facts.tool_events);
  render_list(out, "file_events", facts.file_events);
  render_list(out, "capability_snapshots", facts.capability_snapshots);
  render_list(out, "pull_request_links", facts.pull_request_links);
  return out;
}

// find_golden_cases over this test program's fixtures and the shared samples; each problem
// is a test failure.
inline std::vector<GoldenCase> golden_cases(std::string_view prefix, GoldenInputs inputs) {
  auto found = find_golden_cases(VANTREL_FIXTURES_DIR, samples_dir(), prefix, inputs);
  for (const auto& problem : found.problems) ADD_FAILURE() << problem;
  return std::move(found.cases);
}

// Compares with the expected file; VANTREL_UPDATE_GOLDEN=1 rewrites it instead.
inline void expect_golden(const std::string& expected_name, const std::string& actual) {
  const std::string path = fixture_path(expected_name);
  if (std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(read_file(path), actual) << "golden " << expected_name;
}

}  // namespace vantrel_test
