// The opener: the desktop's default application for a URL or a path, through xdg-open.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vantrel_desktop/ports.hpp"

extern char** environ;

namespace vantrel_desktop::ports {

namespace {

constexpr const char* kProgram = "xdg-open";
constexpr std::string_view kSecretVariable = "VANTREL_COLLECTOR_SECRET=";

class SystemOpener final : public Opener {
 public:
  cerr::Status<> open(std::string_view target) override {
    // xdg-open reads a leading '-' as an option of its own.
    if (target.empty() || target.front() == '-') {
      return cerr::Error("refusing to open \"" + std::string(target) + "\": not a URL or an absolute path");
    }
    // The child needs no credential; it is the one secret in the environment.
    std::vector<char*> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::string_view(*entry).substr(0, kSecretVariable.size()) == kSecretVariable) continue;
      env.push_back(*entry);
    }
    env.push_back(nullptr);
    std::string argument(target);  // the bytes as they are, valid UTF-8 or not
    char* argv[] = {const_cast<char*>(kProgram), argument.data(), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: it outlives us and gets none of our terminal's signals. Signals
    // we ignore or block are not passed on.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, kProgram, nullptr, &attr, argv, env.data());
    posix_spawnattr_destroy(&attr);
    if (failed != 0) return cerr::Error(std::strerror(failed)).context("start xdg-open");
    // xdg-open hands the target over and ends; waiting for it keeps no zombie behind.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return cerr::Unit{};
  }
};

}  // namespace

Opener& system_opener() {
  static SystemOpener opener;
  return opener;
}

}  // namespace vantrel_desktop::ports
