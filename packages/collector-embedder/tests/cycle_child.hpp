// The cycle child program (sync_cycle_child) started and awaited from a test, and the
// bounded waits for what a running cycle does.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vantrel_test/deadline.hpp"

extern char** environ;

namespace collector_embedder::sync::test_support {

// One cycle of org_id over `home` against `ingest_url`, in a process of its own; the state
// directory is the test's VANTREL_STATE_DIR. 0 when it could not be started.
inline pid_t spawn_cycle_child(const std::string& ingest_url, const std::filesystem::path& home,
                               const std::string& org_id, std::int64_t now_ms) {
  std::vector<std::string> args = {VANTREL_SYNC_CYCLE_CHILD, ingest_url, home.string(), org_id,
                                   std::to_string(now_ms)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The child's exit code once it has ended; -1 when it was killed by a signal.
inline int exit_code(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using vantrel_test::eventually;

// True when the process `pid` (this one for 0) has `file` open.
inline bool has_open(pid_t pid, const std::filesystem::path& file) {
  const std::string fds = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == file) return true;
  }
  return false;
}

}  // namespace collector_embedder::sync::test_support
