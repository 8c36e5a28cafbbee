// A directory of its own for each test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace collector_sync::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing six X characters in place, so it needs a writable buffer
    // ending in them; pattern.data() supplies it.
    std::string pattern = (std::filesystem::temp_directory_path() / "collector-sync-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    // EXPECT_NE records a failure but lets the test go on, leaving path_ as the unreplaced
    // pattern.
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside a destructor; a failed removal
    // is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  // Copies are deleted so exactly one object removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace collector_sync::testing
