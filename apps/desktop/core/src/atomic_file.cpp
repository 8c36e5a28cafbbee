/*
 * Writes a whole file so that readers see either the old content or the new. The bytes go to a
 * temporary path and are flushed to disk, the temporary is renamed over the target, and then the
 * parent directory is flushed. A failure before the rename returns its errno as an IoError and
 * leaves the target untouched.
 */
#include "vantrel_desktop/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vantrel_platform/fd.hpp"

namespace vantrel_desktop::atomic_file {

namespace cerr = collector_contracts::error;

cerr::Status<error::IoError> replace(const std::filesystem::path& target,
                                     const std::filesystem::path& temporary, std::string_view bytes) {
  // O_TRUNC drops whatever an earlier attempt left at the temporary path.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return error::IoError::from_errno(errno);
  if (!vantrel_platform::fd::write_all(fd, bytes) || ::fsync(fd) != 0) {
    // errno is saved first, because close may overwrite it.
    const int code = errno;
    ::close(fd);
    return error::IoError::from_errno(code);
  }
  if (::close(fd) != 0) return error::IoError::from_errno(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return error::IoError::from_errno(errno);
  // Makes the rename itself durable; the content is complete either way.
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return cerr::Unit{};
}

}  // namespace vantrel_desktop::atomic_file
