// One running instance per user. The first launch holds a lock file (flock) and listens
// on a UNIX socket beside it, in a 0700 directory of this user's; a second launch finds
// the lock taken, asks the first to show its window through the socket and ends. A lock
// left by a killed instance is released by the kernel, so its stale socket is taken
// over. Where no such directory can be had the launch runs on its own, without the
// hand-over: another user's files never keep the application from starting.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/error.hpp"
#include "vantrel_platform/fd.hpp"

namespace vantrel_desktop::single_instance {

// "<identifier>-<uid>" in $XDG_RUNTIME_DIR, when that is absolute and no other user can
// write to it (checked then, on the directory itself); nothing otherwise: /tmp and the
// like let anybody take that name first. Nothing is created.
std::optional<std::filesystem::path> runtime_dir(std::string_view identifier);

// Where the lock and the socket live when the runtime directory cannot hold them:
// "instance" in the application data directory, which is created.
collector_contracts::error::Result<std::filesystem::path, error::DesktopError> data_dir(
    std::string_view identifier);

class Primary;

// A later launch: the running instance was asked to show its window.
struct Secondary {
  bool delivered = false;  // false when the running instance could not be reached
};

// A launch that runs without the hand-over: no directory of this user's alone could
// hold the lock and the socket, or they could not be made there.
struct Unguarded {
  error::DesktopError reason;
};

using Outcome = std::variant<std::unique_ptr<Primary>, Secondary, Unguarded>;

// Becomes the primary instance, hands over to the running one, or goes on unguarded.
// The directory is the runtime one, else the data one; each is used only when, as
// opened, it is a directory of this user's that nobody else can read, write or enter.
// `on_show` runs on the listener thread for each request from a process of the same
// user; a peer of another user is refused and its payload is never read, and a peer's
// payload (at most 256 bytes, read for at most a second) is otherwise ignored.
Outcome acquire(std::string_view identifier, std::function<void()> on_show);

// The first instance: holds the lock and answers later launches until it is destroyed.
class Primary {
 public:
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend Outcome acquire(std::string_view identifier, std::function<void()> on_show);
  Primary() = default;
  // The lock and the socket in `dir`; `on_show` is taken only by a new primary.
  static collector_contracts::error::Result<Outcome, error::DesktopError> acquire_in(
      const std::filesystem::path& dir, std::function<void()>& on_show);
  void serve();

  vantrel_platform::fd::UniqueFd lock_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that ends the listener
  std::filesystem::path socket_path_;
  std::function<void()> on_show_;
  std::thread listener_;
};

}  // namespace vantrel_desktop::single_instance
