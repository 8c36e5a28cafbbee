#include "collector_sync/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "collector_sync/utf8.hpp"

namespace collector_sync::discovery {
namespace {

constexpr std::string_view kExtension = ".jsonl";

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

// Lists one directory, appending its transcripts to `out` and its subdirectories to
// `pending`. `fd` is an open directory descriptor, which this takes over.
void scan_directory(int fd, const std::string& dir_path, std::vector<std::string>& pending,
                    std::vector<DiscoveredFile>& out) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_DIR) {
      // A directory whose name is not UTF-8 holds no path that is.
      if (utf8::is_valid(name)) pending.push_back(join(dir_path, name));
      continue;
    }
    if (type != DT_REG || !qualifies_by_name(name)) continue;
    std::string path = join(dir_path, name);
    if (!utf8::is_valid(path)) continue;
    if (!have_stat && fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DiscoveredFile{std::move(path), modification_ms(st), static_cast<std::uint64_t>(st.st_size)});
  }
  closedir(dir);
}

}  // namespace

std::vector<DiscoveredFile> walk_transcripts(const std::filesystem::path& root) {
  std::vector<DiscoveredFile> out;
  const std::string root_path = root.string();
  struct stat st {};
  if (stat(root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;

  // The root may be a link; every directory below it is opened without following one.
  std::vector<std::string> pending;
  const int root_fd = open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return out;
  scan_directory(root_fd, root_path, pending, out);
  while (!pending.empty()) {
    const std::string dir_path = std::move(pending.back());
    pending.pop_back();
    const int fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    scan_directory(fd, dir_path, pending, out);
  }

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

}  // namespace collector_sync::discovery
