/*
 * The Linux updater, built from the compiled-in endpoint and key. build() checks the endpoint, the
 * key, the running version and the installed path, then hands them to a LinuxUpdater. Both fetches
 * go through http_get, whose Transfer state is shared with libcurl's callbacks. check() collects
 * the manifest in memory and keeps only a strictly newer offer. download_and_install() streams the
 * package into a TempFile, maps it with MappedFile, verifies it, gunzips it into a second TempFile
 * and renames that over the installed path; any early return lets the TempFile destructors remove
 * whatever was created.
 */
#include "vantrel_desktop/update/linux_facility.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "collector_contracts/text.hpp"
#include "vantrel_desktop/update/manifest.hpp"
#include "vantrel_desktop/update/minisign.hpp"
#include "vantrel_desktop/update/semver.hpp"
#include "vantrel_desktop/update/settings.hpp"
#include "vantrel_platform/fd.hpp"

namespace vantrel_desktop::update::linux_facility {

namespace cerr = collector_contracts::error;
using collector_contracts::text::quoted_prefix;

namespace {

// The errno text through the generic category, e.g. "Permission denied" for EACCES.
std::string os_text(int code) { return std::generic_category().message(code); }

// The pieces of a URL that the policy and the trusted comment look at.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string file_name;  // the last segment of the path, percent-decoded
};

// Parses with libcurl's URL API. Nothing when the handle cannot be allocated, the text does not
// parse, or the scheme, host or path cannot be taken; a URL without a host fails here.
std::optional<UrlParts> split_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  UrlParts out;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  // Copies each part out of libcurl's buffer and frees that buffer at once, so no curl string
  // outlives the handle cleanup below.
  const auto take = [&](CURLUPart part, std::string& into, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK) return false;
    into = text;
    curl_free(text);
    return true;
  };
  std::string path;
  ok = ok && take(CURLUPART_SCHEME, out.scheme, 0) && take(CURLUPART_HOST, out.host, 0) &&
       take(CURLUPART_PATH, path, CURLU_URLDECODE);
  curl_url_cleanup(handle);
  if (!ok) return std::nullopt;
  // "/releases/vantrel-0.3.0.gz" gives "vantrel-0.3.0.gz" and "/dir/" gives "", which check()
  // rejects. With no "/", npos + 1 wraps to 0 and the whole path is kept.
  out.file_name = path.substr(path.rfind('/') + 1);
  return out;
}

// https only; the test seam adds plain http to 127.0.0.1.
cerr::Result<UrlParts> allowed_url(const std::string& url, bool loopback_http, std::string_view what) {
  auto parts = split_url(url);
  if (!parts)
    return cerr::Error("the " + std::string(what) + " URL is not a valid URL: " + quoted_prefix(url));
  if (parts->scheme == "https") return *std::move(parts);
  if (loopback_http && parts->scheme == "http" && parts->host == "127.0.0.1") return *std::move(parts);
  return cerr::Error("the " + std::string(what) + " URL is not an https URL: " + quoted_prefix(url));
}

// Owns one easy handle and is not copyable, so cleanup runs exactly once. get() is null when init
// failed, and http_get checks for that.
class CurlEasy {
 public:
  CurlEasy() : easy_(curl_easy_init()) {}
  ~CurlEasy() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  [[nodiscard]] CURL* get() const { return easy_; }

 private:
  CURL* easy_;
};

// Handed to libcurl as the callbacks' data pointer. The three flags record which callback stopped
// the transfer, so http_get can name the real cause rather than libcurl's generic abort code.
struct Transfer {
  std::function<bool(std::span<const char>)> sink;  // false: stop the transfer
  std::size_t cap = 0;
  std::chrono::steady_clock::time_point deadline;
  std::size_t total = 0;
  bool over_cap = false;
  bool sink_failed = false;
  bool past_deadline = false;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    // Written as a subtraction because total never exceeds cap, so it cannot wrap. With cap 1 MiB
    // (1048576), total 1048000 and a 1000-byte chunk, only 576 bytes remain, so the transfer is
    // refused. Returning anything but n makes libcurl abort with a write error.
    if (n > self.cap - self.total) {
      self.over_cap = true;
      return 0;
    }
    self.total += n;
    if (!self.sink(std::span<const char>(data, n))) {
      self.sink_failed = true;
      return 0;
    }
    return n;
  }

  // Called by libcurl about once a second at least, also while nothing arrives. The
  // deadline is kept here rather than as libcurl's own timeout so that its expiry is
  // told apart from the connect and low-speed timeouts for certain.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    // Returning non-zero aborts the transfer, and libcurl reports it as a callback abort.
    if (std::chrono::steady_clock::now() < self.deadline) return 0;
    self.past_deadline = true;
    return 1;
  }
};

// "30 seconds", "36 minutes", "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  // 2160000 ms gives "36 minutes", 90000 gives "90 seconds" (not a whole number of minutes), 30000
  // gives "30 seconds" and 1500 gives "1500 ms".
  const auto count = d.count();
  if (count >= 60'000 && count % 60'000 == 0) {
    const auto n = count / 60'000;
    return std::to_string(n) + (n == 1 ? " minute" : " minutes");
  }
  if (count % 1000 == 0) {
    const auto n = count / 1000;
    return std::to_string(n) + (n == 1 ? " second" : " seconds");
  }
  return std::to_string(count) + " ms";
}

struct FetchLimits {
  std::size_t cap = 0;
  // The human form of cap, used only in the "larger than" error.
  std::string_view cap_text;
  std::chrono::milliseconds deadline{};
  long low_speed_bytes_per_second = 0;
  std::chrono::seconds low_speed_time{};
};

// One GET that must end in HTTP 200 with at most `limits.cap` body bytes handed to
// `sink`, all within `limits.deadline`.
cerr::Status<> http_get(const std::string& url, bool loopback_http, std::string_view what,
                        const FetchLimits& limits, std::function<bool(std::span<const char>)> sink,
                        std::string* sink_error, const std::string& user_agent) {
  // Each call gets a fresh handle, so no option or connection carries over from an earlier fetch.
  const CurlEasy easy;
  if (easy.get() == nullptr)
    return cerr::Error("could not fetch the " + std::string(what) + ": out of memory");
  // Zeroed, so an empty first byte later means libcurl wrote no detail.
  std::array<char, CURL_ERROR_SIZE> detail{};
  // The deadline is fixed before any option is set and covers name resolution, connecting and
  // every redirect. total and the flags start at zero and false.
  Transfer transfer{std::move(sink), limits.cap, std::chrono::steady_clock::now() + limits.deadline};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The test seam allows plain http only for the first request; the redirect rule below still
  // demands https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopback_http ? "http,https" : "https");
  // A redirect may only lead to https, whatever the first request was.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps a proxy set in the environment from intercepting the loopback request.
  if (loopback_http) curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1");
  // Stops libcurl from using signals for its timeouts, which matters because the update runs on a
  // worker thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Turns an HTTP status of 400 or above into CURLE_HTTP_RETURNED_ERROR instead of a body handed
  // to the sink.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends early; a slow but moving one ends at its deadline.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  // Without this the progress callback is never called and the deadline would never be seen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Only a backstop, should the progress calls ever stop: the deadline and a little more.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((limits.deadline + std::chrono::seconds(5)).count()));
  // Refuses a response whose announced size is already over the cap; on_body still enforces the
  // cap on what actually arrives.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.cap));
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail.data());
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  // status stays 0 when no response came at all.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string prefix = "could not fetch the " + std::string(what) + ": ";
  // The order of these checks decides the message. Size comes first, then the deadline, which
  // counts only when libcurl failed. The sink's own failure follows, then the HTTP status, and any
  // other libcurl error last.
  if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return cerr::Error("the " + std::string(what) + " is larger than " + std::string(limits.cap_text));
  }
  if (code != CURLE_OK && transfer.past_deadline) {
    return cerr::Error(prefix + "the release server did not send it within " +
                       duration_text(limits.deadline));
  }
  if (transfer.sink_failed)
    return cerr::Error(prefix + (sink_error != nullptr ? *sink_error : "write failed"));
  // Only 200 is success: a 204 that libcurl completes gives "answered HTTP 204", and a 404 arrives
  // here through FAILONERROR.
  if (code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_OK && status != 200)) {
    return cerr::Error(prefix + "the release server answered HTTP " + std::to_string(status));
  }
  if (code != CURLE_OK)
    return cerr::Error(prefix + (detail[0] != '\0' ? detail.data() : curl_easy_strerror(code)));
  return cerr::Unit{};
}

// A mkstemp file that is removed unless it was renamed into place.
class TempFile {
 public:
  // The file is created in `dir` itself, a hidden name whose XXXXXX mkstemp fills in place, which
  // is why the string's buffer is passed. EACCES, EPERM and EROFS become the "not writable by this
  // user" text; other errors keep the OS text.
  static cerr::Result<TempFile> create(const std::filesystem::path& dir) {
    std::string name = (dir / ".vantrel-desktop-update-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      const int err = errno;
      if (err == EACCES || err == EPERM || err == EROFS) {
        return cerr::Error("cannot install the update: " + dir.string() +
                           " is not writable by this user; update Vantrel Desktop the way it was installed");
      }
      return cerr::Error("cannot create a temporary file in " + dir.string() + ": " + os_text(err));
    }
    return TempFile(std::move(name), fd);
  }
  // Clears the source's path and fd, so only the moved-to object closes and unlinks.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  // An unset path_ means the file was renamed into place, so it is not unlinked then.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Makes the file executable, syncs it and renames it over `target`; afterwards this
  // object no longer owns a file.
  cerr::Status<> install_as(const std::filesystem::path& target) {
    // 0755 gives the owner rwx and everyone else r-x.
    if (::fchmod(fd_, 0755) != 0) return cerr::Error("cannot make the update executable: " + os_text(errno));
    // Content reaches the disk before the rename, so a crash cannot leave the installed name
    // pointing at an empty or partial file.
    if (::fsync(fd_) != 0) return cerr::Error("cannot write the update to disk: " + os_text(errno));
    // fd_ is cleared before the result is checked, so the destructor never closes it a second
    // time.
    if (::close(std::exchange(fd_, -1)) != 0) {
      return cerr::Error("cannot write the update to disk: " + os_text(errno));
    }
    // Both names are in the same directory, so the rename replaces the installed file in one step.
    // The running process keeps its old inode open. On failure path_ is still set and the
    // destructor removes the unpacked file.
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return cerr::Error("cannot replace " + target.string() + ": " + os_text(errno));
    }
    path_.clear();
    // The rename is done; syncing the directory only makes it survive a power cut sooner.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Opening or syncing the directory may fail; the update stays installed either way.
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return cerr::Unit{};
  }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

// A read-only view of a whole file; the bytes verified are the bytes unpacked.
class MappedFile {
 public:
  static cerr::Result<MappedFile> map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return cerr::Error("cannot read the downloaded update: " + os_text(errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a zero length, so an empty download gets an empty span and no mapping.
    if (size == 0) return MappedFile(nullptr, 0);
    // A private read-only mapping of the download's still-open descriptor.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return cerr::Error("cannot read the downloaded update: " + os_text(errno));
    return MappedFile(data, size);
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

// Unpacks a gzip file (one member or several) into `fd`, at most kExecutableCap bytes.
cerr::Status<> gunzip_to(std::span<const std::uint8_t> packed, int fd) {
  z_stream stream{};
  // A windowBits of 15 plus 16 makes zlib accept only the gzip wrapper, with the largest window.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return cerr::Error("cannot unpack the update: out of memory");
  stream.next_in = const_cast<Bytef*>(packed.data());
  // Starting with no input makes the first pass load the first chunk. next_in is set once, and
  // inflate moves it, so each later chunk continues where the last one stopped.
  stream.avail_in = 0;
  std::size_t remaining = packed.size();
  std::size_t written = 0;
  std::vector<char> out(std::size_t{256} << 10);
  // Every error path frees zlib's state through here.
  const auto fail = [&](std::string text) {
    inflateEnd(&stream);
    return cerr::Error("cannot unpack the update: " + std::move(text));
  };
  int code = Z_OK;
  while (true) {
    if (stream.avail_in == 0 && remaining > 0) {
      // avail_in is a uInt, so input is given at most 1 GiB at a time; a package within
      // kPackageCap fits in one chunk.
      const auto chunk = std::min<std::size_t>(remaining, std::size_t{1} << 30);
      stream.avail_in = static_cast<uInt>(chunk);
      remaining -= chunk;
    }
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = out.size() - stream.avail_out;
    // Z_BUF_ERROR means no progress was possible: the input ran out before the stream ended. Other
    // codes carry zlib's own message when it gives one.
    if (code != Z_OK && code != Z_STREAM_END) {
      return fail(code == Z_BUF_ERROR ? "the package is truncated"
                                      : (stream.msg != nullptr ? stream.msg : "not a gzip file"));
    }
    // Checked before writing, so the file never holds more than kExecutableCap bytes; written
    // never exceeds the cap, so the subtraction cannot wrap.
    if (produced > kExecutableCap - written) return fail("the program is larger than 512 MiB");
    if (!vantrel_platform::fd::write_all(fd, std::string_view(out.data(), produced)))
      return fail(os_text(errno));
    written += produced;
    if (code == Z_STREAM_END) {
      // The end of a member with no input left ends the file. Leftover bytes that are not another
      // gzip header make the next inflate fail.
      if (stream.avail_in == 0 && remaining == 0) break;
      // Another gzip member follows.
      if (inflateReset(&stream) != Z_OK) return fail("not a gzip file");
    }
  }
  inflateEnd(&stream);
  return cerr::Unit{};
}

// Holds what build() checked, plus the user agent, e.g. "vantrel-desktop/0.1.0".
class LinuxUpdater : public Updater {
 public:
  LinuxUpdater(std::string endpoint, minisign::PublicKey key, std::string running_version,
               semver::Version running, std::filesystem::path installed_path, bool loopback_http,
               std::function<void()> before_restart, Limits limits)
      : endpoint_(std::move(endpoint)),
        key_(key),
        running_version_(std::move(running_version)),
        running_(std::move(running)),
        installed_path_(std::move(installed_path)),
        loopback_http_(loopback_http),
        before_restart_(std::move(before_restart)),
        limits_(limits),
        user_agent_("vantrel-desktop/" + running_version_) {}

  cerr::Result<std::optional<OfferedUpdate>> check() override {
    // The whole manifest is kept in memory; the 1 MiB cap in Transfer bounds it, so the sink never
    // refuses.
    std::string body;
    auto fetched = http_get(
        endpoint_, loopback_http_, "release manifest",
        FetchLimits{kManifestCap, "1 MiB", limits_.manifest_deadline, limits_.low_speed_bytes_per_second,
                    limits_.low_speed_time},
        [&](std::span<const char> data) {
          body.append(data.data(), data.size());
          return true;
        },
        nullptr, user_agent_);
    if (!fetched) return std::move(fetched).error();
    auto manifest = manifest::parse(body);
    if (!manifest) return std::move(manifest).error();
    // Only a strictly newer version: never a downgrade, never the same one again.
    if (semver::compare(manifest->parsed_version, running_) != std::strong_ordering::greater) {
      return std::optional<OfferedUpdate>();
    }
    auto url = allowed_url(manifest->url, loopback_http_, "update package");
    if (!url) return std::move(url).error();
    if (url->file_name.empty())
      return cerr::Error("the update package URL names no file: " + quoted_prefix(manifest->url));
    auto signature = minisign::parse_signature(manifest->signature_text);
    if (!signature) return std::move(signature).error();
    // The offer keeps the manifest's texts, not the parsed forms, so download_and_install parses
    // them again.
    return std::optional<OfferedUpdate>(
        OfferedUpdate{std::move(manifest->version), std::move(manifest->notes), std::move(manifest->pub_date),
                      std::move(manifest->url), std::move(manifest->signature_text)});
  }

  cerr::Status<> download_and_install(const OfferedUpdate& update) override {
    // Parsed again from the offer's text, so a bad offer fails before any file is created.
    auto url = allowed_url(update.url, loopback_http_, "update package");
    if (!url) return std::move(url).error();
    auto signature = minisign::parse_signature(update.signature_text);
    if (!signature) return std::move(signature).error();

    // Beside the installed program, so the final rename stays within one directory; an unwritable
    // directory is reported here, before anything is downloaded.
    auto download = TempFile::create(installed_path_.parent_path());
    if (!download) return std::move(download).error();
    std::string write_error;
    auto fetched = http_get(
        update.url, loopback_http_, "update package",
        FetchLimits{kPackageCap, "128 MiB", limits_.package_deadline, limits_.low_speed_bytes_per_second,
                    limits_.low_speed_time},
        [&](std::span<const char> data) {
          if (vantrel_platform::fd::write_all(download->fd(), std::string_view(data.data(), data.size())))
            return true;
          write_error = os_text(errno);
          return false;
        },
        &write_error, user_agent_);
    // On failure the partial download is removed by its TempFile.
    if (!fetched) return std::move(fetched).error();

    auto mapped = MappedFile::map(download->fd());
    if (!mapped) return std::move(mapped).error();
    auto verified = minisign::verify(key_, *signature, mapped->bytes());
    if (!verified) return std::move(verified).error();
    // Only the signed comment ties the file to this version and name, so an older
    // genuinely signed package cannot be offered as a new one.
    const std::string expected = "version:" + update.version + " file:" + url->file_name;
    if (signature->trusted_comment != expected) {
      return cerr::Error("the update signature is for \"" + quoted_prefix(signature->trusted_comment) +
                         "\", not \"" + quoted_prefix(expected) + "\"");
    }

    // Both temporary files live until the return. On success only the download is removed, because
    // install_as cleared the program's path.
    auto program = TempFile::create(installed_path_.parent_path());
    if (!program) return std::move(program).error();
    auto unpacked = gunzip_to(mapped->bytes(), program->fd());
    if (!unpacked) return std::move(unpacked).error();
    return program->install_as(installed_path_);
  }

  cerr::Error restart() override {
    // Checked before the single-instance hold is given up, so the common failures leave
    // this instance as it was.
    if (::access(installed_path_.c_str(), X_OK) != 0) {
      // execv's error is reported without before_restart having run.
      return cerr::Error("cannot start the new version: " + installed_path_.string() + ": " + os_text(errno));
    }
    if (before_restart_) before_restart_();
    const std::string path = installed_path_.string();
    // execv needs char* const entries; the string is not changed. execv passes this process's
    // environment on.
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    // execv returns only on failure, and by then before_restart has already run.
    return cerr::Error("cannot start the new version: " + path + ": " + os_text(errno));
  }

 private:
  std::string endpoint_;
  minisign::PublicKey key_;
  std::string running_version_;
  semver::Version running_;
  std::filesystem::path installed_path_;
  bool loopback_http_;
  std::function<void()> before_restart_;
  Limits limits_;
  std::string user_agent_;
};

cerr::Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  // Linux appends " (deleted)" to this link once the file has been unlinked or renamed over.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return cerr::Error("cannot find the running program: " + ec.message());
  // The file was replaced or removed since this process started.
  if (path.string().ends_with(" (deleted)")) {
    return cerr::Error("the running program was replaced; restart Vantrel Desktop before updating again");
  }
  return path;
}

}  // namespace

// Checks run in this order: the endpoint, an empty key, the key's form, the running version, then
// the installed path. The first failure is returned.
cerr::Result<std::unique_ptr<Updater>> LinuxUpdaterFacility::build() {
  std::string endpoint(settings::release_endpoint());
  std::string public_key(settings::release_public_key());
  std::filesystem::path installed_path = options_.installed_path;
  bool loopback_http = false;
#ifdef VANTREL_UPDATE_TEST_SEAM
  if (options_.test_seam) {
    endpoint = options_.test_seam->endpoint;
    public_key = options_.test_seam->public_key;
    if (!options_.test_seam->installed_path.empty()) installed_path = options_.test_seam->installed_path;
    loopback_http = true;
  }
#endif
  auto endpoint_ok = allowed_url(endpoint, loopback_http, "release manifest");
  if (!endpoint_ok) return std::move(endpoint_ok).error();
  // Caught before parsing so the missing key gets its own text.
  if (public_key.empty()) return cerr::Error("this build has no update public key");
  auto key = minisign::parse_public_key(public_key);
  if (!key) return std::move(key).error();
  const auto running = semver::parse(options_.running_version);
  if (!running)
    return cerr::Error("the running version is not a semantic version: " + options_.running_version);
  // The running program's path is looked up only when none was given, and is taken now, before a
  // later update could replace the file.
  if (installed_path.empty()) {
    auto found = running_program_path();
    if (!found) return std::move(found).error();
    installed_path = std::move(*found);
  }
  return std::unique_ptr<Updater>(std::make_unique<LinuxUpdater>(
      std::move(endpoint), *key, options_.running_version, *running, std::move(installed_path), loopback_http,
      options_.before_restart, options_.limits));
}

}  // namespace vantrel_desktop::update::linux_facility
