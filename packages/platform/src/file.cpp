#include "vantrel_platform/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "vantrel_platform/fd.hpp"

namespace vantrel_platform::file {

namespace {

FileError os_error(int code) { return FileError{code, std::generic_category().message(code)}; }

FileError too_large(std::uint64_t max_bytes) {
  return FileError{0, "larger than " + std::to_string(max_bytes) + " bytes"};
}

// Non-blocking, so a FIFO or a device put in the file's place cannot hang the open, and
// refused unless it is a regular file once open. `path` is taken relative to the directory
// open as `dir` (AT_FDCWD: the working directory). `size` gets the size fstat reports.
Result<fd::UniqueFd> open_regular(int dir, const std::string& path, bool follow_links, std::uint64_t& size) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  fd::UniqueFd file(::openat(dir, path.c_str(), flags));
  if (!file) return os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return FileError{0, "not a regular file"};
  size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

}  // namespace

bool FileError::missing() const { return code == ENOENT; }

collector_contracts::error::Error to_error(const FileError& error) {
  collector_contracts::error::Error out(error.message);
  if (error.detail.empty()) return out;
  return std::move(out).context(error.detail);
}

Result<RegularFileReader> RegularFileReader::open_at(int dir, const std::string& path,
                                                     const ReadOptions& options) {
  std::uint64_t size = 0;
  auto file = open_regular(dir, path, options.follow_links, size);
  if (!file) return std::move(file).error();
  if (size > options.max_bytes && options.oversize == Oversize::Fail) return too_large(options.max_bytes);
  // What is appended after fstat is left out: the read is bounded by the size seen
  // then, which the cap bounds in turn.
  return RegularFileReader(std::move(*file), static_cast<std::size_t>(std::min(size, options.max_bytes)));
}

namespace {

Status read_whole(Result<RegularFileReader> reader, std::string& out) {
  if (!reader) return std::move(reader).error();
  // Resizing a reused buffer to the size it already has writes nothing, so repeated
  // head reads cost no clearing.
  out.resize(reader->size());
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = reader->read(out.data() + filled, out.size() - filled);
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  return collector_contracts::error::Unit{};
}

Result<std::string> read_whole(Result<RegularFileReader> reader) {
  std::string out;
  if (auto read = read_whole(std::move(reader), out); !read) return std::move(read).error();
  return out;
}

}  // namespace

Result<RegularFileReader> RegularFileReader::open(const std::string& path, const ReadOptions& options) {
  return open_at(AT_FDCWD, path, options);
}

Result<RegularFileReader> RegularFileReader::open_in(const fd::UniqueFd& dir, const std::string& name,
                                                     const ReadOptions& options) {
  return open_at(dir.get(), name, options);
}

Result<std::size_t> RegularFileReader::read(char* out, std::size_t room) {
  const std::size_t wanted = std::min(room, left_);
  if (wanted == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(file_.get(), out, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    // A file cut short since it was opened ends where it ends now.
    left_ = n == 0 ? 0 : left_ - static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
}

Status read_regular_file(const std::string& path, const ReadOptions& options, std::string& out) {
  return read_whole(RegularFileReader::open(path, options), out);
}

Result<std::string> read_regular_file(const std::string& path, const ReadOptions& options) {
  return read_whole(RegularFileReader::open(path, options));
}

Result<std::string> read_regular_file_in(const fd::UniqueFd& dir, const std::string& name,
                                         const ReadOptions& options) {
  return read_whole(RegularFileReader::open_in(dir, name, options));
}

Result<std::string> read_kernel_file(const std::string& path, std::uint64_t max_bytes) {
  std::uint64_t reported = 0;
  auto file = open_regular(AT_FDCWD, path, true, reported);
  if (!file) return std::move(file).error();
  // The buffer grows with what the kernel gives; one byte beyond the cap tells a file
  // that ends there from one that goes on.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out;
  for (;;) {
    const std::size_t filled = out.size();
    const std::uint64_t left = max_bytes - filled;
    const std::size_t room = left < kPiece ? static_cast<std::size_t>(left) + 1 : kPiece;
    out.resize(filled + room);
    const ssize_t n = ::read(file->get(), out.data() + filled, room);
    if (n < 0 && errno == EINTR) {
      out.resize(filled);
      continue;
    }
    if (n < 0) return os_error(errno);
    out.resize(filled + static_cast<std::size_t>(n));
    if (n == 0) return out;
    if (out.size() > max_bytes) return too_large(max_bytes);
  }
}

Result<fd::UniqueFd> open_directory(const std::filesystem::path& path) {
  // Only a place to start names from: no right to list it is needed.
  fd::UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return os_error(errno);
  return dir;
}

Result<bool> lock_exclusive(const fd::UniqueFd& file, std::chrono::milliseconds wait) {
  // flock has no timeout of its own; a holder usually lets go within a cycle, so a short
  // step costs a few wake-ups a second while waiting and nothing otherwise.
  constexpr std::chrono::milliseconds kStep{10};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_error(errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
  }
}

Result<fd::UniqueFd> open_regular_for_appending(const std::filesystem::path& path, mode_t mode) {
  fd::UniqueFd file(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  if (!file) return os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return FileError{0, "not a regular file"};
  // Writes to a regular file never see EAGAIN; blocking again keeps it that way should
  // the descriptor be handed to code that expects the usual behaviour.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return file;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // Unique per call, so concurrent writers never share a temporary file.
  static std::atomic<unsigned> counter{0};
  auto temporary = path;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const auto failed = [&](int code) {
    ::unlink(temporary.c_str());
    return os_error(code);
  };
  fd::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file) return os_error(errno);
  if (!fd::write_all(file.get(), data) || ::fsync(file.get()) != 0) return failed(errno);
  if (::close(file.release()) != 0) return failed(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  // Make the rename itself durable; the file is already complete either way.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const fd::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) {
    ::fsync(dir_fd.get());
  }
  return collector_contracts::error::Unit{};
}

}  // namespace vantrel_platform::file
