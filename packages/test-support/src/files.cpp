/*
 * Test set-up helpers that write, read and timestamp whole files, and that impose a file-size
 * limit for a scope. Failures in set-up print the step and the path, then abort. FileSizeLimit
 * saves the soft limit and the SIGXFSZ handler, ignores the signal, and restores both when it is
 * destroyed.
 */
#include "vantrel_test/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vantrel_test {

namespace {

[[noreturn]] void fail(const char* step, const std::filesystem::path& path) {
  std::fprintf(stderr, "%s %s failed\n", step, path.c_str());
  std::abort();
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  // An error here is ignored; a parent that cannot be made surfaces as a failed write below.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.good()) fail("write", path);
}

std::filesystem::path write_executable(const std::filesystem::path& path, std::string_view content) {
  write_file(path, content);
  std::error_code ec;
  // owner_all replaces all permission bits, leaving 0700.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  if (ec) fail("chmod", path);
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open gives an empty range, so the result is "".
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec) {
  // The first entry is the access time and the second the modification time, and both get the same
  // value.
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", path);
}

FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) fail("getrlimit", "RLIMIT_FSIZE");
  // With the signal ignored, a write past the limit fails with EFBIG instead of ending the
  // process.
  saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes; the hard limit stays as saved.
  rlimit limit = saved_;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit", "RLIMIT_FSIZE");
}

FileSizeLimit::~FileSizeLimit() {
  // The limit is restored before the handler, so no write can pass the old limit while SIGXFSZ is
  // live again.
  if (::setrlimit(RLIMIT_FSIZE, &saved_) != 0) fail("setrlimit", "RLIMIT_FSIZE");
  std::signal(SIGXFSZ, saved_handler_);
}

}  // namespace vantrel_test
