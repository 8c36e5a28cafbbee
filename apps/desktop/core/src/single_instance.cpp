// Threads: the primary's listener thread owns the listening socket while it runs and
// calls on_show; the thread that made the primary owns the rest and, in the destructor,
// wakes the listener through the event descriptor and joins it. No lock is shared.
#include "vantrel_desktop/single_instance.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vantrel_desktop/app_dirs.hpp"
#include "vantrel_desktop/logging.hpp"
#include "vantrel_platform/private_dir.hpp"

namespace vantrel_desktop::single_instance {

namespace cerr = collector_contracts::error;
using error::DesktopError;
using error::IoError;

namespace {

constexpr std::size_t kMaxPayload = 256;
constexpr int kReadTimeoutMs = 1000;
constexpr auto kConnectPatience = std::chrono::seconds(2);

DesktopError io_failure(std::string_view what, int code) {
  return DesktopError(std::string(what) + ": " + IoError::from_errno(code).display());
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return true;
}

// Tells the running instance to show its window; false when it cannot be reached.
bool ask_to_show(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      constexpr std::string_view kRequest = "show\n";
      const bool sent = ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) >= 0;
      ::close(fd);
      return sent;
    }
    ::close(fd);
    // The first instance takes the lock before it listens: give it a moment.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(20'000);
  }
}

// Reads and drops what a peer sends, within a size and a time bound.
void drain(int fd) {
  char buffer[kMaxPayload];
  std::size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (total < kMaxPayload) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, kMaxPayload - total, 0);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<std::filesystem::path> runtime_dir(std::string_view identifier) {
  // Another user who can write there could take our name first, or swap it under us.
  const auto runtime = vantrel_platform::file::private_runtime_dir();
  if (!runtime) return std::nullopt;
  return *runtime / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

cerr::Result<std::filesystem::path, DesktopError> data_dir(std::string_view identifier) {
  auto dir = app_dirs::app_data_dir(identifier);
  if (!dir.ok()) return std::move(dir).error();
  return std::move(dir).value() / "instance";
}

Outcome acquire(std::string_view identifier, std::function<void()> on_show) {
  std::string reasons;
  const auto note = [&](const std::string& reason) {
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  };
  if (const auto runtime = runtime_dir(identifier)) {
    auto outcome = Primary::acquire_in(*runtime, on_show);
    if (outcome.ok()) return std::move(outcome).value();
    note(outcome.error().display());
  } else {
    note("no runtime directory of this user's alone");
  }
  auto data = data_dir(identifier);
  if (!data.ok()) {
    note(data.error().display());
    return Unguarded{DesktopError(reasons)};
  }
  auto outcome = Primary::acquire_in(data.value(), on_show);
  if (outcome.ok()) return std::move(outcome).value();
  note(outcome.error().display());
  return Unguarded{DesktopError(reasons)};
}

cerr::Result<Outcome, DesktopError> Primary::acquire_in(const std::filesystem::path& dir,
                                                        std::function<void()>& on_show) {
  namespace pfile = vantrel_platform::file;
  // Checked on the opened directory, so a link or a directory of somebody else's put in
  // its place is never used.
  auto opened = pfile::open_private_directory(dir);
  if (!opened.ok()) return DesktopError(dir.string() + ": " + to_error(opened.error()).chain_text());
  const auto socket_path = dir / "instance.sock";
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    return DesktopError(socket_path.string() + ": path too long for a socket");
  }
  auto lock = pfile::open_or_create_in(opened.value(), "instance.lock");
  if (!lock.ok()) return DesktopError((dir / "instance.lock").string() + ": " + lock.error().message);
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return io_failure("lock " + (dir / "instance.lock").string(), errno);
    return Outcome(Secondary{ask_to_show(socket_path)});
  }

  std::unique_ptr<Primary> primary(new Primary());
  primary->lock_ = std::move(lock).value();
  primary->socket_path_ = socket_path;
  // We hold the lock, so a socket left here belongs to an instance that is gone.
  ::unlink(socket_path.c_str());
  primary->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (primary->listen_fd_ < 0) return io_failure("create socket", errno);
  if (::bind(primary->listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    ::close(primary->listen_fd_);
    primary->listen_fd_ = -1;  // nothing of ours to remove
    return io_failure("bind " + socket_path.string(), code);
  }
  if (::listen(primary->listen_fd_, 8) != 0) return io_failure("listen on " + socket_path.string(), errno);
  primary->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (primary->stop_fd_ < 0) return io_failure("create eventfd", errno);
  primary->on_show_ = std::move(on_show);
  primary->listener_ = std::thread([p = primary.get()] { p->serve(); });
  return Outcome(std::move(primary));
}

void Primary::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const bool same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                           credentials.uid == ::getuid();
    if (!same_user) {
      logging::warn(logging::kTargetLib, "refused a show request from another user",
                    {{"uid", static_cast<std::uint64_t>(credentials.uid)}});
      ::close(peer);
      continue;
    }
    drain(peer);
    ::close(peer);
    if (on_show_) on_show_();
  }
}

Primary::~Primary() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

}  // namespace vantrel_desktop::single_instance
