// Whole-file reads that cannot hang or exhaust memory on a file swapped under us, and
// the atomic replacement of a small file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/error.hpp"
#include "vantrel_platform/fd.hpp"
#include "vantrel_platform/memory.hpp"

namespace vantrel_platform::file {

// Why a file operation failed: the OS error number where there is one (0 otherwise)
// and the text shown to users ("No such file or directory", "not a regular file", ...).
// The path is left to the caller's context line.
struct FileError {
  int code = 0;
  std::string message;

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

// Storage for whole-file reads that is not cleared before the read overwrites it, and
// can be kept from one file to the next. Its pages are mapped apart from the heap: a
// transcript-sized buffer freed neither leaves a hole in an allocator arena nor raises
// glibc's sliding mmap threshold (and the trim threshold with it) to its size.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  // The bytes a read can fill without new storage.
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Gives the storage back when it can hold more than `keep` bytes.
  void release_above(std::size_t keep);

 private:
  friend Status read_regular_file(const std::string& path, const ReadOptions& options, ReadBuffer& out);
  // Room for at least `bytes`; what it held is not kept.
  void reserve_for_overwrite(std::size_t bytes);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;  // whole pages
};

// The same read into a ReadBuffer.
Status read_regular_file(const std::string& path, const ReadOptions& options, ReadBuffer& out);

// Opens `path` for appending, creating it with `mode` (narrowed by the umask) when
// missing. A link as the last path component is refused (ELOOP) rather than followed,
// and what is open must be a regular file, so a FIFO or a device put in its place
// fails at once ("not a regular file", or ENXIO for a FIFO nobody reads) instead of
// blocking. The descriptor is blocking again once open.
Result<fd::UniqueFd> open_regular_for_appending(const std::filesystem::path& path, mode_t mode);

// Read buffers shared by the threads of one job (a sync cycle's assembly workers), so
// that a read lands in pages an earlier read already faulted in. A buffer given back
// is kept while the kept ones hold at most `max_kept_bytes`, else freed at once; the
// kept ones are freed with the pool.
class ReadBufferPool {
 public:
  explicit ReadBufferPool(std::size_t max_kept_bytes) : kept_(max_kept_bytes) {}

  // A buffer for a read of `bytes`: the smallest kept one that holds them, else the
  // largest kept one (the read grows it), else a new one.
  ReadBuffer take(std::size_t bytes);
  void give_back(ReadBuffer buffer) { kept_.give_back(std::move(buffer)); }
  // The capacity of the buffers kept now.
  [[nodiscard]] std::size_t kept_bytes() const { return kept_.kept_bytes(); }

 private:
  memory::KeptPool<ReadBuffer> kept_;
};

// Replaces `path` whole with `data`: written to a unique temporary sibling created with
// `mode` (narrowed by the umask), synced, renamed over `path`, then the directory synced.
// A crash leaves the old file or the new one, never a part; a failure removes the
// temporary file and leaves `path` as it was.
Status write_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace vantrel_platform::file
