#include "collector_sync/git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "collector_contracts/utf8.hpp"

extern char** environ;

namespace collector_sync::git {

namespace utf8 = collector_contracts::utf8;

std::optional<std::optional<GitMetadata>> GitRemoteCache::peek(std::string_view dir) const {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(std::string(dir));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<GitMetadata> GitRemoteCache::freeze(std::string_view dir, std::optional<GitMetadata> answer) {
  const std::lock_guard lock(mutex_);
  const auto [it, inserted] = entries_.try_emplace(std::string(dir), std::move(answer));
  return it->second;
}

namespace {

// The collector's credential must never reach a child process.
constexpr std::string_view kSecretVariable = "VANTREL_COLLECTOR_SECRET=";

std::vector<char*> child_environment() {
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(kSecretVariable)) continue;
    env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // read end of the child's standard output; -1 once at end of file
  bool reaped = false;
  bool failed = false;  // a read or wait step failed
  int status = 0;
  std::string output;
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Starts one child in its own process group so a timeout can kill whatever it started.
bool spawn(Child& child, const std::string& dir, const GitCommand& command,
           const std::vector<std::string>& args, std::vector<char*>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Standard error is of no use to us; sending it to /dev/null also means a chatty git
  // can never block on a full pipe.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Nothing else of ours reaches git: not the ingest client's sockets, not another
  // child's pipe.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const bool search_path = command.program.find('/') == std::string::npos;
  const int rc = search_path ? posix_spawnp(&child.pid, argv[0], &actions, &attr, argv.data(), env.data())
                             : posix_spawn(&child.pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    child.pid = -1;
    return false;
  }
  // Non-blocking, so reading what a child wrote never waits past the time limit.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  child.out_fd = fds[0];
  return true;
}

// Reads what is available; closes the descriptor at end of file or on an error.
void drain(Child& child) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(child.out_fd, buffer, sizeof buffer);
    if (n > 0) {
      child.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) child.failed = true;
    close_fd(child.out_fd);
    return;
  }
}

void try_reap(Child& child, bool block) {
  for (;;) {
    const pid_t r = waitpid(child.pid, &child.status, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == child.pid) {
      child.reaped = true;
    } else if (r < 0) {
      child.reaped = true;
      child.failed = true;
    }
    return;
  }
}

std::optional<std::string> result_of(const Child& child) {
  if (child.pid < 0 || !child.reaped || child.failed || child.out_fd >= 0) return std::nullopt;
  if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) return std::nullopt;
  if (!utf8::is_valid(child.output)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(child.output);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::vector<std::optional<std::string>> run_git_queries(std::string_view dir_text,
                                                        const std::vector<std::vector<std::string>>& queries,
                                                        const GitCommand& command) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + command.timeout;
  std::vector<std::optional<std::string>> results(queries.size());
  const std::string dir(dir_text);
  // The directory comes from a transcript: git is run there only when it really is one.
  if (dir.empty() || dir.find('\0') != std::string::npos || !is_directory(dir)) return results;

  std::vector<char*> env = child_environment();
  std::vector<Child> children(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) spawn(children[i], dir, command, queries[i], env);

  const auto running = [](const Child& c) { return c.pid >= 0 && !c.reaped; };
  while (std::any_of(children.begin(), children.end(), running)) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::vector<pollfd> fds;
    std::vector<Child*> owners;
    bool waiting_for_exit = false;
    for (auto& c : children) {
      if (!running(c)) continue;
      if (c.out_fd >= 0) {
        fds.push_back(pollfd{c.out_fd, POLLIN, 0});
        owners.push_back(&c);
      } else {
        try_reap(c, false);
        waiting_for_exit = waiting_for_exit || !c.reaped;
      }
    }
    if (fds.empty() && !waiting_for_exit) continue;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // A child that closed its output but has not exited yet is checked again soon.
    if (waiting_for_exit) wait = std::min<long long>(wait, 2);
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0) drain(*owners[i]);
    }
  }

  // Whatever is still running is out of time: kill its process group and reap it.
  for (auto& c : children) {
    if (running(c)) {
      kill(-c.pid, SIGKILL);
      try_reap(c, true);
      c.failed = true;
    }
    close_fd(c.out_fd);
  }
  for (std::size_t i = 0; i < children.size(); ++i) results[i] = result_of(children[i]);
  return results;
}

std::optional<std::string> run_git(std::string_view dir, const std::vector<std::string>& args,
                                   const GitCommand& command) {
  return run_git_queries(dir, {args}, command).front();
}

std::optional<GitMetadata> lookup_git_metadata(GitRemoteCache& cache, std::string_view dir,
                                               const GitCommand& command) {
  if (auto known = cache.peek(dir)) return std::move(*known);
  auto answers = run_git_queries(dir,
                                 {{"rev-parse", "--show-toplevel"},
                                  {"rev-parse", "--abbrev-ref", "HEAD"},
                                  {"config", "--get", "remote.origin.url"}},
                                 command);
  std::optional<GitMetadata> answer;
  if (answers[0]) {
    GitMetadata metadata;
    metadata.toplevel = std::move(*answers[0]);
    metadata.remote_url = std::move(answers[2]);
    // git names a detached head "HEAD".
    if (answers[1] && *answers[1] != "HEAD") metadata.branch = std::move(answers[1]);
    answer = std::move(metadata);
  }
  return cache.freeze(dir, std::move(answer));
}

}  // namespace collector_sync::git
