// Real transcript excerpts, stored once for every package's tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel_test {

// The directory the samples are kept in.
std::filesystem::path samples_dir();
// The sample named `name` (e.g. "claude_main_session_v2.0.55.jsonl").
std::filesystem::path sample_path(std::string_view name);
// Its bytes; aborts when it is missing.
std::string read_sample(std::string_view name);

}  // namespace vantrel_test
