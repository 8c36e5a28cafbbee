#include "vantrel_platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

namespace vantrel_platform::file {

namespace {

constexpr const char* kNotPrivate = "not a private directory of this user";

FileError os_error(int code) { return FileError{code, std::generic_category().message(code)}; }

// A directory that nobody but this user can put anything into or take anything out of.
bool own_and_closed_to_writers(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool only_user_can_write(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && own_and_closed_to_writers(st);
}

std::optional<std::filesystem::path> private_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/' || !only_user_can_write(runtime)) return std::nullopt;
  return std::filesystem::path(runtime);
}

Result<fd::UniqueFd> open_private_directory(const std::filesystem::path& path, WiderRights wider) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  fd::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A link or another kind of file where the directory should be.
    if (errno == ELOOP || errno == ENOTDIR) return FileError{0, kNotPrivate};
    return os_error(errno);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return os_error(errno);
  if (!own_and_closed_to_writers(st)) return FileError{0, kNotPrivate};
  if ((st.st_mode & 077) != 0) {
    if (wider == WiderRights::Refuse) return FileError{0, kNotPrivate};
    if (::fchmod(dir.get(), 0700) != 0) return os_error(errno);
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

Status create_unless_present(const std::filesystem::path& path, mode_t mode) {
  if (fd::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode))) {
    return collector_contracts::error::Unit{};
  }
  if (errno != EEXIST) return os_error(errno);
  // Looked at without opening it: a FIFO must not block, and no rights are needed.
  const fd::UniqueFd there(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!there || ::fstat(there.get(), &st) != 0) return os_error(errno);
  if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
  // A hard link to somebody else's file is not a file of ours.
  if (st.st_uid != ::geteuid()) return FileError{0, "not a file of this user"};
  return collector_contracts::error::Unit{};
}

Result<HeldPrivateDirectory> HeldPrivateDirectory::create_in(const std::filesystem::path& base,
                                                             std::string_view prefix) {
  HeldPrivateDirectory held;
  held.base_ = fd::UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.base_) return os_error(errno);
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  for (int attempt = 0;; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    if (::mkdirat(held.base_.get(), name.c_str(), 0700) == 0) {
      held.name_ = std::move(name);
      break;
    }
    if (errno != EEXIST || attempt == 100) return os_error(errno);
  }
  held.dir_ = fd::UniqueFd(
      ::openat(held.base_.get(), held.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Swapped between the two calls: whatever is there now is not ours to use or remove.
  if (!held.dir_ || ::fstat(held.dir_.get(), &st) != 0 || !own_and_closed_to_writers(st) ||
      (st.st_mode & 077) != 0) {
    held.dir_.reset();
    return FileError{0, kNotPrivate};
  }
  held.path_ = base / held.name_;
  return held;
}

HeldPrivateDirectory& HeldPrivateDirectory::operator=(HeldPrivateDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    base_ = std::move(other.base_);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    files_ = std::move(other.files_);
  }
  return *this;
}

Status HeldPrivateDirectory::write_file(const std::string& name, std::string_view data) {
  fd::UniqueFd file(
      ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return os_error(errno);
  files_.push_back(name);
  if (!fd::write_all(file.get(), data)) return os_error(errno == 0 ? EIO : errno);
  return collector_contracts::error::Unit{};
}

void HeldPrivateDirectory::remove() {
  if (!dir_) return;
  for (const auto& name : files_) ::unlinkat(dir_.get(), name.c_str(), 0);
  files_.clear();
  // Removed only while the name still leads to the directory held.
  struct stat held {};
  struct stat named {};
  if (::fstat(dir_.get(), &held) == 0 &&
      ::fstatat(base_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    ::unlinkat(base_.get(), name_.c_str(), AT_REMOVEDIR);
  }
  dir_.reset();
  base_.reset();
}

}  // namespace vantrel_platform::file
