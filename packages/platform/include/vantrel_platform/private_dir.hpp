// A directory of this user's alone, checked on the open descriptor rather than by name,
// and the files opened inside it.
//
// Such a directory is only as private as the way to it: whoever can rename an entry in a
// directory above it can put a directory of their own under its name. So each directory
// is reached from the root by descriptor, links followed, and each directory looked in on
// the way must be owned by root or this user and writable by nobody else, except that one
// with the sticky bit (/tmp) may be writable by others when the entry taken from it is
// root's or this user's. A directory of this user's that its group may write counts as
// writable by nobody else when that group is the user's private group: the user's primary
// group, with no other member listed and no other account having it as primary group. A
// path that fails this is "not a private directory of this user", with a detail (the
// FileError's context line) naming the first directory that failed, its owner and mode,
// and the chmod that mends it where the user can make one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel_platform/fd.hpp"
#include "vantrel_platform/file.hpp"

namespace vantrel_platform::file {

// True when the directory at `path` (not a link) is owned by this user, no other user can
// write to it and the way to it is safe (above), so nobody else can put or replace
// anything in it. A relative path is taken from the working directory.
[[nodiscard]] bool only_user_can_write(const std::filesystem::path& path);

// $XDG_RUNTIME_DIR when it is an absolute path that passes only_user_can_write; nothing
// otherwise (unset, relative, a link, somebody else's, writable by others, or below a
// directory others can change).
[[nodiscard]] std::optional<std::filesystem::path> private_runtime_dir();

// What open_private_directory does with a directory of this user's, not a link, that no
// one else can write but others may read or enter.
enum class WiderRights : std::uint8_t {
  Refuse,  // not private: fail
  Narrow,  // take away the group's and the others' rights, through the descriptor
  Leave,   // take it as it is: its rights are the user's to choose (the working directory)
};

// What open_private_directory does with missing directories above the one asked for.
enum class Parents : std::uint8_t {
  MustExist,  // fail with ENOENT
  Create,     // make each 0700 in the directory just walked, then check it as any other
};

// Creates `path` with mode 0700 when it is missing and opens it, never through a link in
// its place, walking to its parent by descriptor (a relative path from the working
// directory). Its parent must exist unless Parents::Create, with which every missing
// directory of the path (not of a link's target) is made, each in the directory just
// checked. Fails with "not a private directory of this user" unless the way to it is safe
// (above) and, as opened, it is a directory owned by this user that no one else can write,
// and (WiderRights::Refuse) that no one else can read or enter either; or with the OS
// error of the walk (ENOENT, ENOTDIR, ELOOP, EACCES), mkdir, open, fstat or fchmod.
// Nothing is made below a directory that fails the walk.
Result<fd::UniqueFd> open_private_directory(const std::filesystem::path& path,
                                            WiderRights wider = WiderRights::Refuse,
                                            Parents parents = Parents::MustExist);

// True for the refusal "not a private directory of this user" of the calls here.
[[nodiscard]] bool is_refusal(const FileError& error);

// True for a refusal above that a chmod of the user's mends (its detail says which);
// false for any other error, and for a directory of somebody else's, a link or a file in
// the way, where the user needs another directory.
[[nodiscard]] bool chmod_mends(const FileError& error);

// Opens the file `name` in the directory open as `dir` for reading and writing,
// creating it with mode 0600 when it is missing, never through a link and never
// blocking. Fails with "not a regular file" for anything else in its place, or with
// the OS error of open or fstat.
Result<fd::UniqueFd> open_or_create_in(const fd::UniqueFd& dir, const char* name);

// Creates an empty file at `path` with `mode` (narrowed by the umask) unless something is
// there already. What is there is left as it is, for whoever opens it to judge, unless it
// is a link (ELOOP) or is not this user's ("not a file of this user"); or fails with the
// OS error of open or fstat.
Status create_unless_present(const std::filesystem::path& path, mode_t mode);

// A fresh directory of this user's alone (mode 0700), made under a random name inside a
// base directory and held open from then on: files are written into it and, when it is
// destroyed, removed through its descriptor, and the directory itself through the base's,
// so a link or another directory put in its place by name is never written to or emptied.
class HeldPrivateDirectory {
 public:
  // Makes "<prefix>XXXXXX" in `base`, which is reached by descriptor (links followed) and
  // must, like every directory above it, pass the safe way's rule (above) for a new entry
  // of this user's: a sticky world-writable base such as /tmp does. Fails with the OS error
  // of the walk, open or mkdir, or with "not a private directory of this user" for an
  // unsafe base or when what was opened is not what was made.
  static Result<HeldPrivateDirectory> create_in(const std::filesystem::path& base, std::string_view prefix);

  HeldPrivateDirectory(HeldPrivateDirectory&&) noexcept = default;
  HeldPrivateDirectory& operator=(HeldPrivateDirectory&& other) noexcept;
  HeldPrivateDirectory(const HeldPrivateDirectory&) = delete;
  HeldPrivateDirectory& operator=(const HeldPrivateDirectory&) = delete;
  ~HeldPrivateDirectory() { remove(); }

  // The path it was made at, for those who can only be handed a name.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Creates the file `name` (a plain name, no '/') with mode 0600 and writes `data` to it.
  // Fails with the OS error of open or write; a file already there is left alone.
  Status write_file(const std::string& name, std::string_view data);

 private:
  HeldPrivateDirectory() = default;
  // Removes the written files and the directory, if it is still in the base under its name.
  void remove();

  fd::UniqueFd base_;
  fd::UniqueFd dir_;
  std::string name_;
  std::filesystem::path path_;
  std::vector<std::string> files_;
};

}  // namespace vantrel_platform::file
