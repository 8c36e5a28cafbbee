// Threads: every call runs on its caller's thread, but spawn_detached, which leaves one
// detached thread to reap its child; that thread owns nothing but the child's pid.
#include "vantrel_platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "collector_contracts/text.hpp"
#include "vantrel_platform/fd.hpp"

// Read directly by child_environment, which copies its pointers into the list handed to every
// child.
extern char** environ;

namespace vantrel_platform::process {

namespace cerr = collector_contracts::error;

namespace {

// Turns an errno-style code into an Error carrying the system's message for that code.
cerr::Error os_error(int code) { return cerr::Error(std::generic_category().message(code)); }

// Builds the null-terminated environment list that posix_spawn takes. The list holds pointers into
// environ itself, not copies. It drops only entries whose name is exactly kSecretVariable: with a
// name N, "N=v" is dropped, while "NX=v" passes the prefix test but fails the '=' check and is
// kept.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kSecretVariable) && text.size() > kSecretVariable.size() &&
        text[kSecretVariable.size()] == '=') {
      continue;
    }
    env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// stat follows symbolic links, so a link to an executable regular file counts. Directories and
// devices fail S_ISREG even when access reports them executable.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Progress of one child between spawn and the result. pid stays -1 when starting failed, and the
// running test uses that to skip the child. status is filled by waitpid. read_failed is also set
// when waitpid itself fails.
struct Child {
  pid_t pid = -1;
  fd::UniqueFd out;  // read end of the child's standard output; closed at end of file
  bool reaped = false;
  bool read_failed = false;
  bool timed_out = false;
  int status = 0;
  std::string output;
};

// Starts one child; `capture` connects its standard output to a pipe kept in `child.out`.
cerr::Status<> spawn(Child& child, const Command& command, bool capture, std::vector<char*>& env) {
  // The program is resolved to a path here because posix_spawn, unlike posix_spawnp, does no PATH
  // search of its own.
  auto program = find_program(command.program);
  if (!program) return std::move(program).error().context("start " + command.program);
  int fds[2] = {-1, -1};
  // With no capture, fds stays at -1, so both UniqueFds below hold nothing. O_CLOEXEC keeps the
  // parent's pipe ends out of other children; the dup2 onto standard output gives the child a copy
  // without that flag.
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno).context("start " + command.program);
  fd::UniqueFd read_end(fds[0]);
  fd::UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Standard error is of no use to us; /dev/null also means a chatty child can never
  // block on a full pipe.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());
  // Nothing else of ours reaches the child: not the ingest client's sockets, not
  // another child's pipe.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child starts with nothing blocked and SIGPIPE at its default, because a blocked mask and
  // ignored signals would otherwise carry over from this process through exec.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Either way the child leads its own process group, so kill(-pid) in run_and_capture_all reaches
  // it and anything it started in that group.
  if (command.isolation == Isolation::Session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // argv[0] is the resolved path, not the name as given.
  argv.push_back(program->data());
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const int rc = posix_spawn(&child.pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must close, on success and failure alike. Otherwise the pipe never
  // reaches end of file and drain would wait for output until the deadline.
  write_end.reset();
  if (rc != 0) {
    child.pid = -1;
    return os_error(rc).context("start " + command.program);
  }
  if (capture) {
    // Non-blocking, so reading what a child wrote never waits past the time limit.
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
    child.out = std::move(read_end);
  }
  return cerr::Unit{};
}

// Reads what is available; closes the descriptor at end of file or on an error.
void drain(Child& child) {
  // Reads until the pipe would block. A read of 0 is end of file and closes the descriptor; any
  // other error also sets read_failed.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(child.out.get(), buffer, sizeof buffer);
    if (n > 0) {
      child.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) child.read_failed = true;
    child.out.reset();
    return;
  }
}

void try_reap(Child& child, bool block) {
  for (;;) {
    // With WNOHANG, a return of 0 means the child is still running, so reaped stays false.
    const pid_t r = ::waitpid(child.pid, &child.status, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == child.pid || r < 0) child.reaped = true;
    if (r < 0) child.read_failed = true;
    return;
  }
}

}  // namespace

bool Finished::succeeded() const {
  // Death by a signal, including the SIGKILL sent on timeout, fails WIFEXITED and so never counts
  // as success.
  return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

cerr::Result<std::string> find_program(std::string_view name) {
  // An unset PATH searches nothing, so only names containing '/' can then be found.
  const char* path = std::getenv("PATH");
  return find_program(name, path != nullptr ? path : "");
}

cerr::Result<std::string> find_program(std::string_view name, std::string_view path_variable) {
  // A NUL byte would silently cut the name short once it is passed as a C string.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return cerr::Error("program not found: " + std::string(name));
  }
  // A name with a slash is returned as is; spawn then fails if it cannot be run.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  // Example: with PATH "/usr/bin::bin:/opt/", it tries /usr/bin/name, skips the empty entry and
  // "bin", then tries /opt/name without doubling the slash.
  while (true) {
    const std::size_t colon = path_variable.find(':');
    const std::string_view entry = path_variable.substr(0, colon);
    // Only absolute entries: an empty or relative one means the working directory,
    // which may be a repository somebody else wrote.
    if (entry.starts_with('/')) {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_variable.remove_prefix(colon + 1);
  }
  return cerr::Error("program not found: " + std::string(name));
}

// All children run at once under one shared deadline, and results come back in the order of
// commands.
std::vector<cerr::Result<Finished>> run_and_capture_all(const std::vector<Command>& commands,
                                                        std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::vector<char*> env = child_environment();
  std::vector<Child> children(commands.size());
  std::vector<std::optional<cerr::Error>> start_errors(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // A child that fails to start gets its error recorded while the others still run.
    if (auto started = spawn(children[i], commands[i], true, env); !started) {
      start_errors[i] = std::move(started).error();
    }
  }

  const auto running = [](const Child& c) { return c.pid >= 0 && !c.reaped; };
  while (std::any_of(children.begin(), children.end(), running)) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::vector<pollfd> fds;
    std::vector<Child*> owners;
    bool waiting_for_exit = false;
    for (auto& c : children) {
      if (!running(c)) continue;
      if (c.out) {
        fds.push_back(pollfd{c.out.get(), POLLIN, 0});
        owners.push_back(&c);
      } else {
        // A child is reaped only after its pipe hit end of file, so output written just before
        // exit is never lost to the reaping.
        try_reap(c, false);
        waiting_for_exit = waiting_for_exit || !c.reaped;
      }
    }
    // Every running child was reaped in this pass, so the loop condition is checked again.
    if (fds.empty() && !waiting_for_exit) continue;
    // The +1 keeps poll from waking just before the deadline: 1500.4 ms left truncates to 1500 and
    // becomes 1501.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // A child that closed its output but has not exited yet is checked again soon.
    if (waiting_for_exit) wait = std::min<long long>(wait, 2);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    // EINTR just starts another pass. Any other poll error ends waiting, and the children still
    // running are killed below as if timed out.
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0) drain(*owners[i]);
    }
  }

  // Whatever is still running is out of time: kill its group and reap it.
  for (auto& c : children) {
    if (!running(c)) continue;
    ::kill(-c.pid, SIGKILL);
    try_reap(c, true);
    c.timed_out = true;
  }

  std::vector<cerr::Result<Finished>> results;
  results.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    Child& c = children[i];
    if (start_errors[i]) {
      results.emplace_back(std::move(*start_errors[i]));
    } else if (c.read_failed || (c.out && !c.timed_out)) {
      results.emplace_back(cerr::Error("read output of " + commands[i].program));
    } else {
      results.emplace_back(Finished{c.status, c.timed_out, std::move(c.output)});
    }
    // Closes the pipes that timed-out children left open.
    c.out.reset();
  }
  return results;
}

cerr::Result<Finished> run_and_capture(const Command& command, std::chrono::milliseconds timeout) {
  return std::move(run_and_capture_all({command}, timeout).front());
}

// Standard output is discarded, not captured. The thread only waits on the pid so the child is
// reaped and leaves no zombie.
cerr::Result<pid_t> spawn_detached(const Command& command) {
  std::vector<char*> env = child_environment();
  Child child;
  if (auto started = spawn(child, command, false, env); !started) return std::move(started).error();
  const pid_t pid = child.pid;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

cerr::Status<> open_with_default_application(std::string_view target) {
  // A leading '-' could be read by the opener as an option, so such targets are refused along with
  // the empty one.
  if (target.empty() || target.front() == '-') {
    return cerr::Error("refusing to open \"" + collector_contracts::text::quoted_prefix(target) +
                       "\": not a URL or an absolute path");
  }
  Command command{std::string(kDesktopOpener), {std::string(target)}};
  command.isolation = Isolation::Session;
  auto started = spawn_detached(command);
  if (!started) return std::move(started).error();
  return cerr::Unit{};
}

}  // namespace vantrel_platform::process
