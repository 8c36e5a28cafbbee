// Threads: the walk is the calling thread's. Head checks run on up to 7 helpers started
// for one walk and joined before it returns; HeadChecks' mutex guards the queue of
// checks, the next one to take and the closed flag. A check taken belongs to the thread
// that took it until the joins. Files are read outside the mutex, and the helpers wait
// only for work, so nothing deadlocks.
#include "collector_sync/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "collector_contracts/utf8.hpp"
#include "collector_sync/hash.hpp"
#include "vantrel_platform/file.hpp"
#include "vantrel_platform/locking.hpp"

namespace collector_sync::discovery {

namespace file = vantrel_platform::file;
namespace utf8 = collector_contracts::utf8;
using vantrel_platform::locking::Lock;

namespace {

constexpr std::string_view kExtension = ".jsonl";
// A transcript swapped for a link since the walk is not followed.
constexpr file::ReadOptions kHeadRead{kHeadReadBytes, file::Oversize::Truncate, false};

// Milliseconds since the epoch with the sub-millisecond fraction; 0 before the epoch.
double to_epoch_ms(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  return (static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9) * 1000.0;
}

double modification_ms(const struct stat& st) {
  // Linux always reports a modification time; the birth and current-time fallbacks of
  // other systems are not needed here.
  return to_epoch_ms(st.st_mtim);
}

// IEEE 754 total order as a signed integer key.
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

bool qualifies_by_name(std::string_view name) {
  return name.size() >= kExtension.size() && name.ends_with(kExtension) && utf8::is_valid(name);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// What a walk keeps of each transcript it finds: the file with its size and time, or only
// its number. Counting stats no entry whose listing gives its type.
struct Found {
  std::vector<DiscoveredFile>* files = nullptr;  // null: count only
  std::uint64_t count = 0;
};

// Lists one directory, adding its transcripts to `found` and its subdirectories to
// `pending`. `fd` is an open directory descriptor, which this takes over.
void scan_directory(int fd, const std::string& dir_path, std::vector<std::string>& pending, Found& found) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  // A path is valid UTF-8 exactly when its directory's path and its name are.
  const bool dir_path_valid = utf8::is_valid(dir_path);
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's own type, never a link's target; asked for only when the directory
    // listing does not tell.
    bool is_dir = entry->d_type == DT_DIR;
    bool is_regular = entry->d_type == DT_REG;
    struct stat st {};
    bool have_stat = false;
    if (entry->d_type == DT_UNKNOWN) {
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      is_dir = S_ISDIR(st.st_mode);
      is_regular = S_ISREG(st.st_mode);
    }
    if (is_dir) {
      // A directory whose name is not UTF-8 holds no path that is.
      if (utf8::is_valid(name)) pending.push_back(join(dir_path, name));
      continue;
    }
    if (!is_regular || !dir_path_valid || !qualifies_by_name(name)) continue;
    if (found.files == nullptr) {
      ++found.count;
      continue;
    }
    if (!have_stat && fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    found.files->push_back(
        DiscoveredFile{join(dir_path, name), modification_ms(st), static_cast<std::uint64_t>(st.st_size)});
    ++found.count;
  }
  closedir(dir);
}

// Walks the tree below `root`, depth first. A link is followed only at the root itself.
void walk(const std::filesystem::path& root, Found& found) {
  const std::string root_path = root.string();
  struct stat st {};
  if (stat(root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;

  // The root may be a link; every directory below it is opened without following one.
  std::vector<std::string> pending;
  const int root_fd = open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  scan_directory(root_fd, root_path, pending, found);
  while (!pending.empty()) {
    const std::string dir_path = std::move(pending.back());
    pending.pop_back();
    const int fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    scan_directory(fd, dir_path, pending, found);
  }
}

// The head hash of the file's first bytes, read into `buffer` (reused across files);
// nothing when the file cannot be opened or read, or is no longer a regular file.
std::optional<std::string> file_head_hash(const std::string& path, std::string& buffer) {
  if (!file::read_regular_file(path, kHeadRead, buffer)) return std::nullopt;
  return head_hash_of_bytes(buffer);
}

// What the row's size, time and stored head decide without opening the file: true or
// false, or nothing when only the file's head can tell.
std::optional<bool> changed_by_metadata(const DiscoveredFile& file, const cursor::FileCursor& row) {
  if (file.size != row.byte_offset) return true;
  if (file.mtime_ms > row.mtime_ms) return true;
  if (row.content_hash_head.empty()) return true;
  return std::nullopt;
}

// Reads and hashes the heads on a few threads while the calling thread goes on looking
// up the rows that ask for them: opening and reading thousands of small heads is
// kernel-bound, and the checks are independent of one another.
class HeadChecks {
 public:
  explicit HeadChecks(const std::vector<DiscoveredFile>& files) : files_(files) {}
  HeadChecks(const HeadChecks&) = delete;
  HeadChecks& operator=(const HeadChecks&) = delete;
  ~HeadChecks() VANTREL_EXCLUDES(mutex_) { close(); }

  void add(std::size_t index, std::string stored_head) VANTREL_EXCLUDES(mutex_) {
    {
      const Lock lock(mutex_);
      checks_.push_back(Check{index, std::move(stored_head), false});
    }
    if (helpers_.empty()) start();
    added_.notify_one();
  }

  // Takes a share of what is left, waits for the helpers, then marks the changed files.
  void finish(std::vector<std::uint8_t>& changed_flags) VANTREL_EXCLUDES(mutex_) {
    close();
    const Lock lock(mutex_);  // the helpers are joined: taken for the analysis only
    for (const Check& check : checks_) changed_flags[check.index] = check.changed ? 1 : 0;
  }

 private:
  struct Check {
    std::size_t index;        // into the candidate files
    std::string stored_head;  // the row's head hash
    bool changed;
  };

  void start() {
    const std::size_t helpers = std::min<std::size_t>(7, std::max(1u, std::thread::hardware_concurrency()));
    for (std::size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { work(); });
  }

  void close() VANTREL_EXCLUDES(mutex_) {
    {
      const Lock lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    added_.notify_all();
    work();  // the calling thread takes a share too
    for (auto& helper : helpers_) helper.join();
  }

  void work() VANTREL_EXCLUDES(mutex_) {
    // One buffer per thread, reused across its files.
    thread_local std::string buffer;
    Lock lock(mutex_);
    while (true) {
      while (next_ >= checks_.size() && !closed_) lock.wait(added_);
      if (next_ >= checks_.size()) return;
      Check& check = checks_[next_++];  // a deque: the reference outlives later additions
      lock.unlock();
      const auto head = file_head_hash(files_[check.index].path, buffer);
      check.changed = !head || *head != check.stored_head;
      lock.lock();
    }
  }

  const std::vector<DiscoveredFile>& files_;
  vantrel_platform::locking::Mutex mutex_;
  std::condition_variable added_;
  std::deque<Check> checks_ VANTREL_GUARDED_BY(mutex_);
  std::size_t next_ VANTREL_GUARDED_BY(mutex_) = 0;
  bool closed_ VANTREL_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> helpers_;  // the calling thread's
};

}  // namespace

std::string head_hash(std::string_view text) {
  return hash::sha256_hex_text(text.substr(0, utf8::prefix_bytes_of_chars(text, kHeadChars)));
}

std::string head_hash_of_bytes(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, kHeadReadBytes);
  return head_hash(head.substr(0, utf8::valid_prefix_length(head)));
}

cursor::Result<std::vector<DiscoveredFile>> select_changed(std::vector<DiscoveredFile> files,
                                                           cursor::CursorStore& store,
                                                           collector_contracts::enums::AgentSource source,
                                                           std::int64_t cutoff_ms) {
  const auto cutoff = static_cast<double>(cutoff_ms);
  // The store is read on this thread only; just the head reads go to helpers.
  std::vector<std::uint8_t> changed_flags(files.size(), 0);
  HeadChecks checks(files);
  // One snapshot for every lookup: a statement of its own would take and drop the lock
  // and check the log again for each file.
  auto read = sqlite::Transaction::begin_read(store.connection());
  if (!read) return cursor::CursorStoreError::sqlite(std::move(read).error());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!(files[i].mtime_ms >= cutoff)) continue;
    auto row = store.get(source, files[i].path);
    if (!row) return std::move(row).error();
    if (!*row) {
      changed_flags[i] = 1;
      continue;
    }
    if (const auto decided = changed_by_metadata(files[i], **row)) {
      changed_flags[i] = *decided ? 1 : 0;
      continue;
    }
    checks.add(i, std::move((*row)->content_hash_head));
  }
  if (auto s = read->commit(); !s) return cursor::CursorStoreError::sqlite(std::move(s).error());
  checks.finish(changed_flags);

  std::vector<DiscoveredFile> changed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (changed_flags[i] != 0) changed.push_back(std::move(files[i]));
  }
  return changed;
}

std::vector<DiscoveredFile> walk_transcripts(const std::filesystem::path& root) {
  std::vector<DiscoveredFile> out;
  Found found{&out};
  walk(root, found);
  if (out.size() > 1) {
    std::stable_sort(out.begin(), out.end(), [](const DiscoveredFile& a, const DiscoveredFile& b) {
      const auto ka = total_order_key(a.mtime_ms);
      const auto kb = total_order_key(b.mtime_ms);
      if (ka != kb) return ka < kb;
      return a.path < b.path;
    });
  }
  return out;
}

std::uint64_t count_transcripts(const std::filesystem::path& root) {
  Found found;
  walk(root, found);
  return found.count;
}

}  // namespace collector_sync::discovery
