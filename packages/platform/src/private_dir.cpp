#include "vantrel_platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantrel_platform::file {

namespace {

constexpr const char* kNotPrivate = "not a private directory of this user";

FileError os_error(int code) { return FileError{code, std::generic_category().message(code)}; }

// A directory that nobody but this user can put anything into or take anything out of.
bool own_and_closed_to_writers(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool owned_by_root_or_us(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// A directory on the way to ours that only root and this user can change, except that a
// sticky one (/tmp) others may add to: there only an entry's owner can rename or remove it.
bool closed_on_the_way(const struct stat& dir) {
  return owned_by_root_or_us(dir) &&
         ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (dir.st_mode & S_ISVTX) != 0);
}

// `entry`, found in `dir`, is one nobody but root and this user can replace.
bool safe_step(const struct stat& dir, const struct stat& entry) {
  return closed_on_the_way(dir) && ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || owned_by_root_or_us(entry));
}

// The kernel's own bound on the links one lookup follows.
constexpr int kMaxLinks = 40;

struct WalkedDir {
  fd::UniqueFd fd;  // O_PATH
  struct stat st {};
};

// Puts the names of `text`, split at '/' with empty ones dropped, before those pending.
void push_parts(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    if (slash > start) parts.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The names of `path` made absolute against the working directory.
Result<std::deque<std::string>> parts_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return os_error(ec.value());
  std::deque<std::string> parts;
  push_parts(parts, absolute.native());
  return parts;
}

// Walks the names in `pending` from the root by descriptor, following links as the kernel
// does (".." after a link is the parent of its target), and takes each entry, links
// included, only by a safe_step. Every directory a later lookup of the same path by name
// looks in is then one that nobody but root and this user can change, so the name keeps
// leading to the directory returned. Fails with kNotPrivate for an unsafe step, or with
// the OS error of the lookup (ENOENT, ENOTDIR, ELOOP, EACCES).
Result<WalkedDir> walk_from_root(std::deque<std::string> pending) {
  std::vector<WalkedDir> stack;
  stack.push_back({fd::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))});
  if (!stack.back().fd || ::fstat(stack.back().fd.get(), &stack.back().st) != 0) return os_error(errno);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    // Asked for as a directory first: an O_PATH lookup of anything else does not mount an
    // automounted one (a home on autofs). ENOTDIR: a link, or not a directory at all.
    const int at = stack.back().fd.get();
    WalkedDir next{fd::UniqueFd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
    if (!next.fd && errno == ENOTDIR) {
      next.fd.reset(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.fd || ::fstat(next.fd.get(), &next.st) != 0) return os_error(errno);
    if (!safe_step(stack.back().st, next.st)) return FileError{0, kNotPrivate};
    if (S_ISDIR(next.st.st_mode)) {
      stack.push_back(std::move(next));
      continue;
    }
    if (!S_ISLNK(next.st.st_mode)) return os_error(ENOTDIR);
    if (++links > kMaxLinks) return os_error(ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(next.fd.get(), "", target.data(), target.size());
    if (length < 0) return os_error(errno);
    target.resize(static_cast<std::size_t>(length));
    if (target.empty()) return os_error(ENOENT);
    if (target.front() == '/') stack.resize(1);
    push_parts(pending, target);
  }
  return std::move(stack.back());
}

// The directory that holds the last entry of `path`, walked to and closed_on_the_way, and
// that entry's name; or the directory itself under the name "." when the path ends in "."
// or "..", or is "/". The last entry itself is left to the caller: it must not be a link.
struct Located {
  WalkedDir parent;
  std::string name;
};

Result<Located> locate(const std::filesystem::path& path) {
  auto names = parts_of(path);
  if (!names) return std::move(names).error();
  auto& parts = names.value();
  std::string name = ".";
  if (!parts.empty() && parts.back() != "." && parts.back() != "..") {
    name = std::move(parts.back());
    parts.pop_back();
  }
  auto parent = walk_from_root(std::move(parts));
  if (!parent) return std::move(parent).error();
  if (name != "." && !closed_on_the_way(parent->st)) return FileError{0, kNotPrivate};
  return Located{std::move(parent).value(), std::move(name)};
}

}  // namespace

bool only_user_can_write(const std::filesystem::path& path) {
  const auto at = locate(path);
  struct stat st {};
  return at && ::fstatat(at->parent.fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         own_and_closed_to_writers(st);
}

std::optional<std::filesystem::path> private_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/' || !only_user_can_write(runtime)) return std::nullopt;
  return std::filesystem::path(runtime);
}

Result<fd::UniqueFd> open_private_directory(const std::filesystem::path& path, WiderRights wider) {
  const auto at = locate(path);
  if (!at) return at.error();
  const int parent = at->parent.fd.get();
  if (::mkdirat(parent, at->name.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  fd::UniqueFd dir(::openat(parent, at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  // The base is on the way to the directory made in it: links are followed, and it and
  // every directory above it must be closed to others (a sticky /tmp is, for ours).
  auto parts = parts_of(base);
  if (!parts) return std::move(parts).error();
  auto walked = walk_from_root(std::move(parts).value());
  if (!walked) return std::move(walked).error();
  if (!closed_on_the_way(walked->st)) return FileError{0, kNotPrivate};
  held.base_ = std::move(walked->fd);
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
