// A directory of this user's alone, checked on the open descriptor rather than by name,
// and the files opened inside it.
#pragma once

#include <filesystem>

#include "vantrel_platform/fd.hpp"
#include "vantrel_platform/file.hpp"

namespace vantrel_platform::file {

// True when the directory at `path` (not a link) is owned by this user and no other user
// can write to it, so nobody else can put or replace anything in it.
[[nodiscard]] bool only_user_can_write(const std::filesystem::path& path);

// Creates `path` with mode 0700 when it is missing (its parent must exist) and opens it,
// never through a link in its place. Fails with "not a private directory of this user"
// unless, as opened, it is a directory owned by this user that no one else can read,
// write or enter; or with the OS error of mkdir, open or fstat.
Result<fd::UniqueFd> open_private_directory(const std::filesystem::path& path);

// Opens the file `name` in the directory open as `dir` for reading and writing,
// creating it with mode 0600 when it is missing, never through a link and never
// blocking. Fails with "not a regular file" for anything else in its place, or with
// the OS error of open or fstat.
Result<fd::UniqueFd> open_or_create_in(const fd::UniqueFd& dir, const char* name);

}  // namespace vantrel_platform::file
