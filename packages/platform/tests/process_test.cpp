/*
 * Tests for program lookup, captured runs, timeouts and detached spawns, which check what the
 * child sees and what is left of it afterwards. `gone` reads the kernel's process table under
 * /proc, and `becomes_gone` polls it within the shared patience, so a kill or reap that happens
 * late still passes. Each test holds its own temporary directory, environment changes and working
 * directory, and puts them back when it ends.
 */
#include "vantrel_platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "vantrel_test/deadline.hpp"
#include "vantrel_test/env.hpp"
#include "vantrel_test/files.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace vantrel_platform::process {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The script is the single argument after -c, so its words are split by the shell and not here.
Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

// A process that no longer exists, or is only waiting to be reaped by someone else.
bool gone(pid_t pid) {
  // An unreadable or missing stat file means the process is no longer there.
  const auto stat = vantrel_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The state letter comes two characters after the last ')', because the command name in
  // parentheses may itself hold ')' or spaces; in "123 (sh) Z 1", close is 7 and stat[9] is 'Z'.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool becomes_gone(pid_t pid) {
  // Exit and reaping happen in another process, so there is no event to wait on and the state is
  // polled.
  return vantrel_test::eventually([&] { return gone(pid); });
}

TEST(FindProgram, OnlyAbsolutePathEntriesCount) {
  vantrel_test::TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto script = vantrel_test::write_executable(bin / "tool", "#!/bin/sh\n");
  vantrel_test::write_file(bin / "plain", "not executable");
  // With the working directory set to bin, a lookup that searched it would find tool, so the
  // not-found cases show it is skipped.
  const vantrel_test::ScopedWorkingDir cwd(bin);
  struct Case {
    std::string name;
    std::string path;
    std::string found;  // empty: not found
  };
  // Empty entries, "." and the relative "bin" all leave tool unfound; plain is skipped because it
  // is not executable; a name holding a slash comes back as given, without any search.
  const Case cases[] = {
      {"tool", bin.string(), script.string()},
      {"tool", bin.string() + "/", script.string()},
      {"tool", "/nonexistent:" + bin.string(), script.string()},
      // The working directory, named any way, is never searched.
      {"tool", "", ""},
      {"tool", ":/nonexistent", ""},
      {"tool", ".:/nonexistent", ""},
      {"tool", "bin", ""},
      {"plain", bin.string(), ""},
      {"", bin.string(), ""},
      {"./tool", "", "./tool"},
  };
  for (const auto& c : cases) {
    auto found = find_program(c.name, c.path);
    if (c.found.empty()) {
      ASSERT_FALSE(found.ok()) << c.name << " in " << c.path;
      // A failed lookup names the program exactly as it was asked for.
      EXPECT_EQ(found.error().message(), "program not found: " + c.name);
    } else {
      ASSERT_TRUE(found.ok()) << c.name << " in " << c.path;
      EXPECT_EQ(*found, c.found);
    }
  }
}

TEST(RunAndCapture, TheChildGetsArgumentsADirectoryAndNothingElseOfOurs) {
  vantrel_test::TempDir dir;
  vantrel_test::ScopedEnv env;
  env.set(std::string(kSecretVariable), "s3cret");
  env.set("VANTREL_OTHER", "kept");
  // A descriptor of ours that would be inherited without the clean-up.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The script prints the working directory, the two variables and $1, checks whether the open
  // descriptor's number exists in the child, and reads standard input; "sh" fills $0, so "two
  // words" arrives as one argument.
  auto run = run_and_capture(
      Command{"sh",
              {"-c",
               "pwd; echo \"${VANTREL_COLLECTOR_SECRET-unset} $VANTREL_OTHER $1\"; "
               "[ -e /proc/self/fd/" +
                   std::to_string(leaked) + " ] && echo open || echo closed; read x || echo eof",
               "sh", "two words"},
              dir.path()},
      milliseconds(10000));
  ::close(leaked);
  ASSERT_TRUE(run.ok()) << run.error().chain_text();
  EXPECT_TRUE(run->succeeded());
  // canonical, because pwd in the child gives the resolved path of the temporary directory.
  // "unset" requires VANTREL_COLLECTOR_SECRET to be absent while VANTREL_OTHER passes through;
  // "closed" and "eof" require the descriptor not to be inherited and standard input to be at end
  // of file.
  EXPECT_EQ(run->output, fs::canonical(dir.path()).string() + "\nunset kept two words\nclosed\neof\n");
}

TEST(RunAndCapture, ReportsExitStatusAndStartFailures) {
  // Results come back in the order the commands were given. Only the first command starts; the
  // others fail on a missing program, a missing working directory and a failed PATH lookup.
  auto runs = run_and_capture_all(
      {shell("exit 3"), Command{"/nonexistent/program"},
       Command{"/bin/true", {}, fs::path("/nonexistent-dir")}, Command{"no-such-program-anywhere"}},
      milliseconds(10000));
  ASSERT_EQ(runs.size(), 4u);
  ASSERT_TRUE(runs[0].ok());
  EXPECT_FALSE(runs[0]->succeeded());
  EXPECT_EQ(WEXITSTATUS(runs[0]->wait_status), 3);
  for (std::size_t i = 1; i < runs.size(); ++i) ASSERT_FALSE(runs[i].ok()) << i;
  // A start failure is reported as "start <program>: " followed by the cause.
  EXPECT_EQ(runs[1].error().chain_text(), "start /nonexistent/program: No such file or directory");
  EXPECT_EQ(runs[3].error().chain_text(),
            "start no-such-program-anywhere: program not found: no-such-program-anywhere");
}

// A child that outlives the limit is killed with everything it started, and reaped.
TEST(RunAndCapture, TimeoutKillsTheWholeGroup) {
  for (const auto isolation : {Isolation::ProcessGroup, Isolation::Session}) {
    // The shell backgrounds a sleep, prints its pid, and then execs into a second sleep. That
    // grandchild dies only when the whole group or session is signalled, not the direct child
    // alone.
    auto command = shell("sleep 30 & echo $!; exec sleep 30");
    command.isolation = isolation;
    const auto started = std::chrono::steady_clock::now();
    auto run = run_and_capture(command, milliseconds(300));
    // The run must return long before either 30-second sleep ends, so the limit really cut it
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(run.ok()) << run.error().chain_text();
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->succeeded());
    // The output is the grandchild's pid and a newline, and stoi stops at the newline.
    const pid_t grandchild = std::stoi(run->output);
    EXPECT_TRUE(becomes_gone(grandchild));
  }
}

TEST(RunAndCapture, ASessionLeaderLeadsItsOwnSession) {
  // $$ is the shell's pid and the sixth field of its stat is its session id; that field can be
  // counted by spaces because the name "sh" has none.
  auto command = shell("echo $$; cut -d' ' -f6 /proc/$$/stat");
  command.isolation = Isolation::Session;
  auto run = run_and_capture(command, milliseconds(10000));
  ASSERT_TRUE(run.ok());
  const auto newline = run->output.find('\n');
  // Compares the first line with the second minus its newline: for "42\n42\n", newline is 2 and
  // substr(3, 2) is "42".
  EXPECT_EQ(run->output.substr(0, newline),
            run->output.substr(newline + 1, run->output.size() - newline - 2));
}

TEST(SpawnDetached, ReturnsAtOnceAndLeavesNoZombie) {
  const auto started = std::chrono::steady_clock::now();
  auto pid = spawn_detached(shell("sleep 0.2"));
  // The call must not wait for the 0.2 s sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(150));
  ASSERT_TRUE(pid.ok()) << pid.error().chain_text();
  EXPECT_TRUE(becomes_gone(*pid));
  EXPECT_FALSE(spawn_detached(Command{"/nonexistent/program"}).ok());
}

}  // namespace
}  // namespace vantrel_platform::process
