// A directory of its own for each test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantrel_test {

class TempDir {
 public:
  // Made below the system's temporary directory, named `prefix` and six random
  // characters; aborts the test program when it cannot be made.
  explicit TempDir(std::string_view prefix = "vantrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel_test
