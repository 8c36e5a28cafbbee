#include "vantrel_platform/private_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vantrel_platform/locking.hpp"

namespace vantrel_platform::file {

namespace {

constexpr const char* kNotPrivate = "not a private directory of this user";
// How a refusal's detail gives the change that mends it.
constexpr std::string_view kChmod = "; chmod ";
// A passwd or group entry larger than this is not one a lookup should chase.
constexpr std::size_t kMaxEntryBuffer = std::size_t{1} << 20;

FileError os_error(int code) { return FileError{code, std::generic_category().message(code)}; }

std::vector<char> entry_buffer(int which) {
  const long hint = ::sysconf(which);
  return std::vector<char>(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
}

// A reentrant look-up that may ask for a larger buffer; true when `found` was filled.
template <typename Call>
bool look_up(int which, Call call) {
  std::vector<char> buffer = entry_buffer(which);
  for (;;) {
    const int code = call(buffer);
    if (code != ERANGE || buffer.size() >= kMaxEntryBuffer) return code == 0;
    buffer.resize(buffer.size() * 2);
  }
}

struct Account {
  std::string name;
  gid_t group = 0;
};

std::optional<Account> account_of(uid_t uid) {
  std::optional<Account> out;
  look_up(_SC_GETPW_R_SIZE_MAX, [&](std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    const int code = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (code == 0 && found != nullptr) out = Account{entry.pw_name, entry.pw_gid};
    return code;
  });
  return out;
}

// The group's member list names nobody but `name`; a group that cannot be looked up does not.
bool no_other_member(gid_t gid, const std::string& name) {
  bool only = false;
  look_up(_SC_GETGR_R_SIZE_MAX, [&](std::vector<char>& buffer) {
    group entry{};
    group* found = nullptr;
    const int code = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (code == 0 && found != nullptr) {
      only = true;
      for (char** member = entry.gr_mem; *member != nullptr; ++member) only = only && name == *member;
    }
    return code;
  });
  return only;
}

// Some account other than `name` has `gid` as its primary group. The passwd database is
// listed through NSS, so that the accounts of every source that lists them count, not
// only those of /etc/passwd. glibc keeps one listing position per process: the mutex
// keeps the listings of this process to one at a time. A listing that breaks off counts
// as finding one.
bool another_account_has(gid_t gid, const std::string& name) {
  static vantrel_platform::locking::Mutex listing;
  const vantrel_platform::locking::Lock lock(listing);
  ::setpwent();
  std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
  bool found_one = false;
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int code = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (code == ENOENT) break;
    if (code == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (code != 0 || found == nullptr || (entry.pw_gid == gid && name != entry.pw_name)) {
      found_one = true;
      break;
    }
  }
  ::endpwent();
  return found_one;
}

std::string owner_of(uid_t uid) {
  if (auto account = account_of(uid)) return std::move(account->name);
  return std::to_string(uid);
}

// "PATH (owner NAME, mode 0775)".
std::string described(const std::string& path, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path + " (owner " + owner_of(st.st_uid) + ", mode " + mode + ")";
}

FileError refused(std::string detail) { return FileError{0, kNotPrivate, std::move(detail)}; }

// The rules one walk judges by. Whether this user has a private group is asked at most
// once per walk, and only when a group-writable directory of ours is met.
class Rules {
 public:
  // Nobody but this user can add or remove entries: not writable by others, and by its
  // group only when it is ours and the group is this user's private group (the user's
  // primary group with no other member, as user private groups have).
  bool closed_to_writers(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return false;
    return (st.st_mode & S_IWGRP) == 0 || (st.st_uid == ::geteuid() && private_group(st.st_gid));
  }

  // A directory that nobody but this user can put anything into or take anything out of.
  bool own_and_closed_to_writers(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && closed_to_writers(st);
  }

  // A directory on the way to ours that only root and this user can change, except that a
  // sticky one (/tmp) others may add to: there only an entry's owner can rename or remove it.
  bool closed_on_the_way(const struct stat& dir) {
    return owned_by_root_or_us(dir) && (closed_to_writers(dir) || (dir.st_mode & S_ISVTX) != 0);
  }

  // `entry`, found in `dir`, is one nobody but root and this user can replace.
  bool safe_step(const struct stat& dir, const struct stat& entry) {
    return closed_on_the_way(dir) && (closed_to_writers(dir) || owned_by_root_or_us(entry));
  }

  // The refusal of the directory at `path` as it failed: on the way to ours (root's may
  // do there), or as ours itself, `wider` saying whether others may read or enter it.
  FileError refuse(const std::string& path, const struct stat& st, bool on_the_way,
                   WiderRights wider = WiderRights::Leave) {
    if (S_ISLNK(st.st_mode)) return refused(path + " is a link");
    if (!S_ISDIR(st.st_mode)) return refused(path + " is not a directory");
    const bool owner_ok = on_the_way ? owned_by_root_or_us(st) : st.st_uid == ::geteuid();
    if (!owner_ok) return refused(described(path, st) + " is not yours");
    const bool sticky = on_the_way && (st.st_mode & S_ISVTX) != 0;
    const bool by_group = (st.st_mode & S_IWGRP) != 0 && !sticky && !closed_to_writers_by_group(st);
    const bool by_all = (st.st_mode & S_IWOTH) != 0 && !sticky;
    if (by_group || by_all) {
      const char* who = by_group && by_all ? "its group and everyone" : by_group ? "its group" : "everyone";
      std::string detail = described(path, st) + " is writable by " + who;
      // Root's directory is not this user's to change.
      if (st.st_uid != ::geteuid()) return refused(std::move(detail));
      const char* change = by_group && by_all ? "go-w " : by_group ? "g-w " : "o-w ";
      return refused(std::move(detail) + std::string(kChmod) + change + path);
    }
    if (wider == WiderRights::Refuse && (st.st_mode & 077) != 0) {
      return refused(described(path, st) + " can be read or entered by others" + std::string(kChmod) +
                     "go-rwx " + path);
    }
    return refused(described(path, st));
  }

 private:
  static bool owned_by_root_or_us(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
  }

  bool closed_to_writers_by_group(const struct stat& st) {
    return st.st_uid == ::geteuid() && private_group(st.st_gid);
  }

  bool private_group(gid_t gid) {
    if (!asked_) {
      asked_ = true;
      if (const auto me = account_of(::geteuid());
          me && no_other_member(me->group, me->name) && !another_account_has(me->group, me->name)) {
        private_group_ = me->group;
      }
    }
    return private_group_ == gid;
  }

  bool asked_ = false;
  std::optional<gid_t> private_group_;
};

// The kernel's own bound on the links one lookup follows.
constexpr int kMaxLinks = 40;

struct WalkedDir {
  fd::UniqueFd fd;  // O_PATH
  struct stat st {};
  std::string path;  // as walked, links resolved: what a refusal names
};

// One name of a path still to walk; one that a link's target gave is never created.
struct Part {
  std::string name;
  bool from_link = false;
};

// Puts the names of `text`, split at '/' with empty ones dropped, before those pending.
void push_parts(std::deque<Part>& pending, std::string_view text, bool from_link) {
  std::vector<Part> parts;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    if (slash > start) parts.push_back({std::string(text.substr(start, slash - start)), from_link});
    start = slash + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The names of `path` made absolute against the working directory.
Result<std::deque<Part>> parts_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return os_error(ec.value());
  std::deque<Part> parts;
  push_parts(parts, absolute.native(), /*from_link=*/false);
  return parts;
}

std::string child_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The entry `name` of the directory open as `at`, not followed if a link. Asked for as a
// directory first: an O_PATH lookup of anything else does not mount an automounted one (a
// home on autofs). ENOTDIR: a link, or not a directory at all.
fd::UniqueFd open_entry(int at, const std::string& name) {
  fd::UniqueFd entry(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!entry && errno == ENOTDIR) entry.reset(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return entry;
}

// Walks the names in `pending` from the root by descriptor, following links as the kernel
// does (".." after a link is the parent of its target), and takes each entry, links
// included, only by a safe_step. Every directory a later lookup of the same path by name
// looks in is then one that nobody but root and this user can change, so the name keeps
// leading to the directory returned. With `create`, a missing name of the path itself
// (not of a link's target) is made 0700 in the directory just walked, when that one is
// closed_on_the_way, and then taken as any other. Fails with kNotPrivate for an unsafe
// step, naming the directory it met, or with the OS error of the lookup (ENOENT, ENOTDIR,
// ELOOP, EACCES) or of mkdir.
Result<WalkedDir> walk_from_root(std::deque<Part> pending, Rules& rules, bool create) {
  std::vector<WalkedDir> stack;
  stack.push_back({fd::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"});
  if (!stack.back().fd || ::fstat(stack.back().fd.get(), &stack.back().st) != 0) return os_error(errno);
  int links = 0;
  while (!pending.empty()) {
    const Part part = std::move(pending.front());
    pending.pop_front();
    if (part.name == ".") continue;
    if (part.name == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    const WalkedDir& here = stack.back();
    const int at = here.fd.get();
    WalkedDir next{open_entry(at, part.name), {}, child_path(here.path, part.name)};
    if (!next.fd && errno == ENOENT && create && !part.from_link) {
      // Made only where nobody else could swap it for one of theirs before it is taken.
      if (!rules.closed_on_the_way(here.st)) return rules.refuse(here.path, here.st, /*on_the_way=*/true);
      if (::mkdirat(at, part.name.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
      next.fd = open_entry(at, part.name);
    }
    if (!next.fd || ::fstat(next.fd.get(), &next.st) != 0) return os_error(errno);
    if (!rules.safe_step(here.st, next.st)) {
      if (!rules.closed_on_the_way(here.st)) return rules.refuse(here.path, here.st, /*on_the_way=*/true);
      return rules.refuse(next.path, next.st, /*on_the_way=*/true);
    }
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
    push_parts(pending, target, /*from_link=*/true);
  }
  return std::move(stack.back());
}

// The directory that holds the last entry of `path`, walked to and closed_on_the_way, and
// that entry's name; or the directory itself under the name "." when the path ends in "."
// or "..", or is "/". The last entry itself is left to the caller: it must not be a link.
struct Located {
  WalkedDir parent;
  std::string name;

  // The path of the last entry, as walked.
  [[nodiscard]] std::string path() const { return name == "." ? parent.path : child_path(parent.path, name); }
};

Result<Located> locate(const std::filesystem::path& path, Rules& rules, bool create_parents = false) {
  auto names = parts_of(path);
  if (!names) return std::move(names).error();
  auto& parts = names.value();
  std::string name = ".";
  if (!parts.empty() && parts.back().name != "." && parts.back().name != "..") {
    name = std::move(parts.back().name);
    parts.pop_back();
  }
  auto parent = walk_from_root(std::move(parts), rules, create_parents);
  if (!parent) return std::move(parent).error();
  if (name != "." && !rules.closed_on_the_way(parent->st)) {
    return rules.refuse(parent->path, parent->st, /*on_the_way=*/true);
  }
  return Located{std::move(parent).value(), std::move(name)};
}

}  // namespace

bool only_user_can_write(const std::filesystem::path& path) {
  Rules rules;
  const auto at = locate(path, rules);
  struct stat st {};
  return at && ::fstatat(at->parent.fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         rules.own_and_closed_to_writers(st);
}

std::optional<std::filesystem::path> private_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/' || !only_user_can_write(runtime)) return std::nullopt;
  return std::filesystem::path(runtime);
}

bool is_refusal(const FileError& error) { return error.code == 0 && error.message == kNotPrivate; }

bool chmod_mends(const FileError& error) {
  return is_refusal(error) && error.detail.find(kChmod) != std::string::npos;
}

Result<fd::UniqueFd> open_private_directory(const std::filesystem::path& path, WiderRights wider,
                                            Parents parents) {
  Rules rules;
  const auto at = locate(path, rules, parents == Parents::Create);
  if (!at) return at.error();
  const int parent = at->parent.fd.get();
  if (::mkdirat(parent, at->name.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  fd::UniqueFd dir(::openat(parent, at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A link or another kind of file where the directory should be.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat there {};
      ::fstatat(parent, at->name.c_str(), &there, AT_SYMLINK_NOFOLLOW);
      return rules.refuse(at->path(), there, /*on_the_way=*/false);
    }
    return os_error(errno);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return os_error(errno);
  if (!rules.own_and_closed_to_writers(st)) return rules.refuse(at->path(), st, /*on_the_way=*/false);
  if ((st.st_mode & 077) != 0) {
    if (wider == WiderRights::Refuse) return rules.refuse(at->path(), st, /*on_the_way=*/false, wider);
    if (wider == WiderRights::Narrow && ::fchmod(dir.get(), 0700) != 0) return os_error(errno);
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
  Rules rules;
  auto parts = parts_of(base);
  if (!parts) return std::move(parts).error();
  auto walked = walk_from_root(std::move(parts).value(), rules, /*create=*/false);
  if (!walked) return std::move(walked).error();
  if (!rules.closed_on_the_way(walked->st))
    return rules.refuse(walked->path, walked->st, /*on_the_way=*/true);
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
  if (!held.dir_ || ::fstat(held.dir_.get(), &st) != 0 || !rules.own_and_closed_to_writers(st) ||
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
