#include "vantrel_platform/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "vantrel_platform/fd.hpp"

namespace vantrel_platform::file {

namespace {

FileError os_error(int code) { return FileError{code, std::generic_category().message(code)}; }

}  // namespace

bool FileError::missing() const { return code == ENOENT; }

collector_contracts::error::Error to_error(const FileError& error) {
  return collector_contracts::error::Error(error.message);
}

namespace {

// Opens and reads as read_regular_file says; `storage(n)` gives room for n bytes and
// returns where they go. Returns the count read.
template <typename Storage>
Result<std::size_t> read_checked(const std::string& path, const ReadOptions& options, Storage&& storage) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  const fd::UniqueFd file(::open(path.c_str(), flags));
  if (!file) return os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return FileError{0, "not a regular file"};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > options.max_bytes && options.oversize == Oversize::Fail) {
    return FileError{0, "larger than " + std::to_string(options.max_bytes) + " bytes"};
  }
  // What is appended after fstat is left out: the read is bounded by the size seen
  // then, which the cap bounds in turn.
  const auto wanted = static_cast<std::size_t>(std::min(size, options.max_bytes));
  char* const out = storage(wanted);
  std::size_t filled = 0;
  while (filled < wanted) {
    const ssize_t n = ::read(file.get(), out + filled, wanted - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

}  // namespace

Status read_regular_file(const std::string& path, const ReadOptions& options, std::string& out) {
  // Resizing a reused buffer to the size it already has writes nothing, so repeated
  // head reads cost no clearing.
  auto filled = read_checked(path, options, [&](std::size_t size) {
    out.resize(size);
    return out.data();
  });
  if (!filled) return std::move(filled).error();
  out.resize(*filled);
  return collector_contracts::error::Unit{};
}

namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    release_above(0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { release_above(0); }

void ReadBuffer::release_above(std::size_t keep) {
  if (capacity_ <= keep) return;
  ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = 0;
}

void ReadBuffer::reserve_for_overwrite(std::size_t bytes) {
  if (bytes <= capacity_) return;
  const std::size_t length = whole_pages(bytes);
  if (length != mapped_) {
    // Growing moves the pages already faulted in instead of mapping fresh ones; nothing
    // of what they hold is needed, as the read overwrites it all.
    void* mapped = data_ != nullptr
                       ? ::mremap(data_, mapped_, length, MREMAP_MAYMOVE)
                       : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    // A transcript read fills the buffer front to back: in huge pages that costs one
    // fault per 2 MiB instead of one per page, and at most the rest of the last huge page
    // becomes resident beyond the bytes read. Advice the kernel refuses is no error.
    if (length >= kHugePage) ::madvise(mapped, length, MADV_HUGEPAGE);
    data_ = static_cast<char*>(mapped);
    mapped_ = length;
  }
  capacity_ = bytes;
}

Status read_regular_file(const std::string& path, const ReadOptions& options, ReadBuffer& out) {
  out.size_ = 0;
  auto filled = read_checked(path, options, [&](std::size_t size) {
    out.reserve_for_overwrite(size);
    return out.data_;
  });
  if (!filled) return std::move(filled).error();
  out.size_ = *filled;
  return collector_contracts::error::Unit{};
}

ReadBuffer ReadBufferPool::take(std::size_t bytes) {
  auto kept = kept_.take(bytes, true);
  return kept ? std::move(*kept) : ReadBuffer();
}

Result<std::string> read_regular_file(const std::string& path, const ReadOptions& options) {
  std::string out;
  if (auto read = read_regular_file(path, options, out); !read) return std::move(read).error();
  return out;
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
