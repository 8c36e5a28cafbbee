// What the update tests share: temporary directories, programs run without a shell,
// gzip, a minisign key made by Debian's minisign, and a loopback release server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vantrel_test/temp_dir.hpp"

// The environment of this process, which `spawn` appends to the entries passed in `env`.
extern char** environ;

namespace vantrel_desktop::update::testing {

using vantrel_test::TempDir;

// A file that cannot be opened yields an empty string rather than an error.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Any earlier content is truncated, so the file holds exactly `content`.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Starts `argv` (searched on PATH) with `env` added to this process's environment;
// `quiet` sends its standard output (and with `quiet_errors` its standard error) to
// /dev/null.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   bool quiet = false, bool quiet_errors = false) {
  std::vector<char*> args;
  // `argv` owns the strings, so these pointers stay valid until `posix_spawnp` returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The given entries come first, then the inherited ones.
  std::vector<std::string> env_text(env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // `data()` is non-const only on a non-const string, and `env_text` must outlive the spawn call.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet_errors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // `posix_spawnp` searches PATH and returns an error number instead of setting errno.
  const int code = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// The exit status, or -1 when the program did not exit normally.
inline int wait_exit(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait; any other failure reports -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run(const std::vector<std::string>& argv, bool quiet_errors = false) {
  // Standard output is always discarded; standard error only when asked.
  return wait_exit(spawn(argv, {}, /*quiet=*/true, quiet_errors));
}

inline std::string gzip(std::string_view data) {
  z_stream s{};
  // windowBits 15 + 16 makes zlib write a gzip header and trailer instead of a zlib stream; level
  // 6 with memLevel 8.
  if (deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate");
  // `deflateBound` plus 64 bytes of margin makes one `Z_FINISH` call enough to write the whole
  // stream, so it must end with `Z_STREAM_END`.
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  // Shrinks to the bytes actually written.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Standard base64 with padding. For example "f" skips the loop, takes the one-byte branch and
// yields "Zg==", while "foo" goes through the loop once to give "Zm9v".
inline std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(data[i]) << 16) |
                   (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == data.size()) {
    const auto n = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const auto n =
        (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
    out += '=';
  }
  return out;
}

// A key pair made by Debian's minisign without a password; signs with it too.
class SigningKey {
 public:
  SigningKey() {
    // -W makes a key with no password, and -f overwrites any existing key files in this key's own
    // directory.
    if (run({"minisign", "-G", "-W", "-q", "-f", "-p", pub().string(), "-s", sec().string()}) != 0) {
      throw std::runtime_error("minisign -G failed (is minisign installed?)");
    }
  }
  // The configured form: base64 of the .pub file.
  [[nodiscard]] std::string public_key() const { return base64(read_file(pub())); }

  // minisign's signature text for `content`. Prehashed ("ED") unless `legacy` ("Ed").
  [[nodiscard]] std::string sign(std::string_view content, const std::string& trusted_comment,
                                 bool legacy = false) const {
    // Every call rewrites the same payload file and its .minisig, so the signature text is read
    // back before the next call.
    const auto file = dir_.path() / "payload";
    write_file(file, content);
    std::vector<std::string> argv = {"minisign", "-S",          "-q", "-s",           sec().string(),
                                     "-m",       file.string(), "-t", trusted_comment};
    // Inserted right after -S, so the signature is made in legacy form.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
    // minisign writes the signature beside the signed file, under the same name plus ".minisig".
    return read_file(file.string() + ".minisig");
  }

 private:
  [[nodiscard]] std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  [[nodiscard]] std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  TempDir dir_;
};

struct Route {
  Route() = default;
  Route(int status, std::string body, std::string location = "")
      : status(status), body(std::move(body)), location(std::move(location)) {}

  // A body that trickles out, one byte at a time, `bytes_per_second` bytes a second.
  static Route drip(std::string body, int bytes_per_second) {
    Route out(200, std::move(body));
    out.bytes_per_second = bytes_per_second;
    return out;
  }

  // Defaults to a 200 answer with an empty body, no redirect, sent all at once.
  int status = 200;
  std::string body;
  std::string location;      // a redirect target, when not empty
  int bytes_per_second = 0;  // 0: the body at once
};

// A loopback release server answering GETs from a table of paths.
class ReleaseServer {
 public:
  ReleaseServer() {
    // Hits are counted before the lookup, so requests for unrouted paths are counted too.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const std::lock_guard lock(mutex_);
      ++hits_[req.path];
      const auto found = routes_.find(req.path);
      if (found == routes_.end()) {
        // An unrouted path gets a 404 with an empty body.
        res.status = 404;
        return;
      }
      res.status = found->second.status;
      if (!found->second.location.empty()) res.set_header("Location", found->second.location);
      if (found->second.bytes_per_second == 0) {
        res.set_content(found->second.body, "application/octet-stream");
        return;
      }
      // The pause per byte in milliseconds: 2 bytes a second gives 500 ms. Above 1000 bytes a
      // second the pause rounds to zero.
      const auto pause = std::chrono::milliseconds(1000 / found->second.bytes_per_second);
      // The provider is told the full length up front and sends one byte per call, starting at
      // `offset`.
      res.set_content_provider(
          found->second.body.size(), "application/octet-stream",
          [this, body = found->second.body, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Short naps, so that stopping the server never waits long for this thread.
            for (auto slept = std::chrono::milliseconds(0); slept < pause;
                 slept += std::chrono::milliseconds(10)) {
              // Returning false ends the transfer, so shutdown does not wait out the remaining
              // bytes.
              if (stopping_) return false;
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return sink.is_writable() && sink.write(body.data() + offset, 1);
          });
    });
    // Binds a free port on loopback only, before the listening thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    // Set before `stop` so dripping providers give up within 10 ms and `join` returns promptly.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  void route(const std::string& path, Route route) {
    const std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  int hits(const std::string& path) {
    const std::lock_guard lock(mutex_);
    // `operator[]` makes an unseen path read as 0.
    return hits_[path];
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    // Always plain http, and only on the loopback address.
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::atomic<bool> stopping_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

// A loopback port that takes connections (the kernel completes them) and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed address has port 0, so `bind` picks a free port, and `getsockname` reads it back.
    // Connections are never accepted; the kernel completes up to the backlog of 8.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket ends any connections still waiting on it.
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_;
  int port_ = 0;
};

// The manifest text for one linux-x86_64 package.
inline std::string manifest_json(const std::string& version, const std::string& url,
                                 const std::string& signature_text) {
  // The signature text is base64-encoded, as the manifest's signature field requires. An extra
  // darwin-aarch64 entry is always present, so the parser must skip platforms other than
  // linux-x86_64.
  return "{\"version\":\"" + version + "\",\"notes\":\"fixes\",\"pub_date\":\"2025-01-01T00:00:00Z\"," +
         "\"platforms\":{\"darwin-aarch64\":{\"url\":\"https://example.invalid/"
         "x.tar.gz\",\"signature\":\"\"}," +
         "\"linux-x86_64\":{\"url\":\"" + url + "\",\"signature\":\"" + base64(signature_text) + "\"}}}";
}

}  // namespace vantrel_desktop::update::testing
