// Whole-file reads that cannot hang or exhaust memory on a file swapped under us, and
// the atomic replacement of a small file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "collector_contracts/error.hpp"
#include "vantrel_platform/fd.hpp"

namespace vantrel_platform::file {

// Why a file operation failed: the OS error number where there is one (0 otherwise)
// and the text shown to users ("No such file or directory", "not a regular file", ...).
// The path is left to the caller's context line.
struct FileError {
  int code = 0;
  std::string message;
  // Where a refusal met what it refused and what would mend it, when the caller's path
  // alone does not say (a directory on the way to it); empty otherwise. Shown as the
  // context line above the message.
  std::string detail = {};

  [[nodiscard]] bool missing() const;
  bool operator==(const FileError&) const = default;
};

[[nodiscard]] collector_contracts::error::Error to_error(const FileError& error);

template <typename T>
using Result = collector_contracts::error::Result<T, FileError>;
using Status = collector_contracts::error::Status<FileError>;

// What a file larger than the cap gives.
enum class Oversize : std::uint8_t {
  Fail,      // the error "larger than N bytes"
  Truncate,  // its first max_bytes bytes
};

struct ReadOptions {
  std::uint64_t max_bytes = 0;
  Oversize oversize = Oversize::Fail;
  // When false, a link as the last path component fails to open (ELOOP).
  bool follow_links = true;
};

// Reads the file into `out` (replacing what it held; its capacity is reused). The file
// is opened non-blocking and must be a regular file once open, so a FIFO, a device or a
// directory put in its place fails at once instead of blocking or never ending. Reads
// at most the size the file had when opened, and never more than max_bytes bytes. Fails
// with the OS error of open, fstat or read, "not a regular file", or (Oversize::Fail)
// "larger than N bytes"; `out` is then unspecified.
Status read_regular_file(const std::string& path, const ReadOptions& options, std::string& out);
Result<std::string> read_regular_file(const std::string& path, const ReadOptions& options);

// read_regular_file of the file `name` in the directory open as `dir`: the file is
// reached through that descriptor, so it is the one in the directory as opened, whatever
// has been renamed into the directory's place by name since.
Result<std::string> read_regular_file_in(const fd::UniqueFd& dir, const std::string& name,
                                         const ReadOptions& options);

// Reads a file the kernel makes up as it is read (/proc, /sys), which reports size 0: to
// its end, but never more than max_bytes bytes. Opened and checked as read_regular_file
// opens it. Fails with the OS error of open, fstat or read, "not a regular file", or
// "larger than N bytes" once it holds more than max_bytes.
Result<std::string> read_kernel_file(const std::string& path, std::uint64_t max_bytes);

// A file opened as read_regular_file opens it (non-blocking, a regular file once open,
// bounded by the size it had then and by max_bytes, Oversize as there), for a reader that
// takes it a piece at a time instead of holding it whole.
class RegularFileReader {
 public:
  static Result<RegularFileReader> open(const std::string& path, const ReadOptions& options);
  // The file `name` in the directory open as `dir`, reached through that descriptor.
  static Result<RegularFileReader> open_in(const fd::UniqueFd& dir, const std::string& name,
                                           const ReadOptions& options);

  // The most it will give: the size seen when opened, capped.
  [[nodiscard]] std::size_t size() const { return size_; }
  // Reads up to `room` bytes into `out`; 0 once the bound or the file's end is reached.
  Result<std::size_t> read(char* out, std::size_t room);

 private:
  // `path` relative to the directory open as `dir`, or AT_FDCWD.
  static Result<RegularFileReader> open_at(int dir, const std::string& path, const ReadOptions& options);
  RegularFileReader(fd::UniqueFd file, std::size_t size) : file_(std::move(file)), size_(size), left_(size) {}
  fd::UniqueFd file_;
  std::size_t size_;
  std::size_t left_;
};

// Opens the directory at `path` for use with the *_in calls (a path descriptor: it cannot
// be listed through), never through a link in its place. Fails with the OS error of open
// (ENOTDIR for anything else there, ELOOP for a link).
Result<fd::UniqueFd> open_directory(const std::filesystem::path& path);

// Takes an exclusive lock (flock) on the open file `file`; it is held until every
// descriptor of that opening is closed, also when the process dies. While another opening
// holds it, tries again every few milliseconds until `wait` has passed. True once held;
// false when it was still held elsewhere at the end of the wait; fails with the OS error
// of flock. Never waits much longer than `wait`.
Result<bool> lock_exclusive(const fd::UniqueFd& file, std::chrono::milliseconds wait);

// Opens `path` for appending, creating it with `mode` (narrowed by the umask) when
// missing. A link as the last path component is refused (ELOOP) rather than followed,
// and what is open must be a regular file, so a FIFO or a device put in its place
// fails at once ("not a regular file", or ENXIO for a FIFO nobody reads) instead of
// blocking. The descriptor is blocking again once open.
Result<fd::UniqueFd> open_regular_for_appending(const std::filesystem::path& path, mode_t mode);

// Replaces `path` whole with `data`: written to a unique temporary sibling created with
// `mode` (narrowed by the umask), synced, renamed over `path`, then the directory synced.
// A crash leaves the old file or the new one, never a part; a failure removes the
// temporary file and leaves `path` as it was.
Status write_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace vantrel_platform::file
