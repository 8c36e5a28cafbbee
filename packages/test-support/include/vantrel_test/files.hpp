// Whole-file reads and writes for test set-up.
#pragma once

#include <sys/resource.h>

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

// Lets every file of the process grow to `bytes` at most while it lives, as a full disk
// would stop it: a write beyond fails (EFBIG) instead of raising SIGXFSZ. Aborts when the
// limit cannot be set or put back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

}  // namespace vantrel_test
