// Whole-file reads and writes for test set-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel_test {

// Writes `content`, creating the parent directories; aborts when it cannot.
void write_file(const std::filesystem::path& path, std::string_view content);
// write_file, then made executable by its owner only.
std::filesystem::path write_executable(const std::filesystem::path& path, std::string_view content);
// The file's bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Sets the modification (and access) time, without following a link; aborts on failure.
void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec = 0);

}  // namespace vantrel_test
