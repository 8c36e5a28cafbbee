// One running instance per user. The first launch holds a lock file (flock) and listens
// on a UNIX socket beside it, in a 0700 directory of $XDG_RUNTIME_DIR; a second launch
// finds the lock taken, asks the first to show its window through the socket and ends.
// A lock left by a killed instance is released by the kernel, so its stale socket is
// taken over.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <variant>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/error.hpp"

namespace vantrel_desktop::single_instance {

// $XDG_RUNTIME_DIR when it is absolute, else /tmp, then "<identifier>-<uid>"; nothing is
// created.
std::filesystem::path runtime_dir(std::string_view identifier);

class Primary;

// A later launch: the running instance was asked to show its window.
struct Secondary {
  bool delivered = false;  // false when the running instance could not be reached
};

using Outcome = std::variant<std::unique_ptr<Primary>, Secondary>;

// Becomes the primary instance, or hands over to the running one. `on_show` runs on the
// listener thread for each request from a process of the same user; a peer of another
// user is refused and its payload is never read, and a peer's payload (at most 256
// bytes, read for at most a second) is otherwise ignored. Fails when the runtime
// directory is not this user's alone or the lock or socket cannot be made.
collector_contracts::error::Result<Outcome, error::DesktopError> acquire(std::string_view identifier,
                                                                         std::function<void()> on_show);

// The first instance: holds the lock and answers later launches until it is destroyed.
class Primary {
 public:
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend collector_contracts::error::Result<Outcome, error::DesktopError> acquire(
      std::string_view identifier, std::function<void()> on_show);
  Primary() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that ends the listener
  std::filesystem::path socket_path_;
  std::function<void()> on_show_;
  std::thread listener_;
};

}  // namespace vantrel_desktop::single_instance
