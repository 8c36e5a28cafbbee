#include "vantrel_platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vantrel_platform::file {

namespace {

FileError os_error(int code) { return FileError{code, std::generic_category().message(code)}; }

}  // namespace

bool only_user_can_write(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<fd::UniqueFd> open_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  fd::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A link or another kind of file where the directory should be.
    if (errno == ELOOP || errno == ENOTDIR) return FileError{0, "not a private directory of this user"};
    return os_error(errno);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return FileError{0, "not a private directory of this user"};
  }
  return dir;
}

Result<fd::UniqueFd> open_or_create_in(const fd::UniqueFd& dir, const char* name) {
  fd::UniqueFd file(
      ::openat(dir.get(), name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!file) return os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return FileError{0, "not a regular file"};
  return file;
}

}  // namespace vantrel_platform::file
