// Child processes started without a shell: an argument vector, a clean set of
// descriptors and an environment without the collector's credential.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector_contracts/error.hpp"

namespace vantrel_platform::process {

// Never passed on to a child.
inline constexpr std::string_view kSecretVariable = "VANTREL_COLLECTOR_SECRET";

// What the child leads, so that one signal reaches everything it starts.
enum class Isolation : std::uint8_t { ProcessGroup, Session };

struct Command {
  // An absolute path, or a name without '/' resolved with find_program. A path with a
  // '/' is used as given.
  std::string program;
  std::vector<std::string> args = {};  // after the program name
  std::optional<std::filesystem::path> working_dir = std::nullopt;
  Isolation isolation = Isolation::ProcessGroup;
};

// The program of `name`: `name` itself when it holds a '/', else the first executable
// regular file `dir/name` for the absolute directories of `path_variable` (the value of
// PATH when not given). Empty, "." and other relative entries are skipped, so a program
// of that name in the working directory is never picked. Fails with "program not found:
// NAME" when none has one.
collector_contracts::error::Result<std::string> find_program(std::string_view name);
collector_contracts::error::Result<std::string> find_program(std::string_view name,
                                                             std::string_view path_variable);

// How a child that ran to its end (or was stopped) finished.
struct Finished {
  int wait_status = 0;     // as waitpid gives it
  bool timed_out = false;  // the group was killed at the time limit
  std::string output;      // everything it wrote to standard output

  // Exited on its own with status 0.
  [[nodiscard]] bool succeeded() const;
};

// Runs every command at once with standard input and error on /dev/null and standard
// output captured, and waits for all of them until `timeout` has passed; then kills the
// process group (or session) of each one still running and reaps it. Every child is
// reaped before this returns. Per command: how it finished, or why it could not start
// (the program not found, the working directory missing, ...) or its output not be read.
std::vector<collector_contracts::error::Result<Finished>> run_and_capture_all(
    const std::vector<Command>& commands, std::chrono::milliseconds timeout);
collector_contracts::error::Result<Finished> run_and_capture(const Command& command,
                                                             std::chrono::milliseconds timeout);

// Starts the command with standard input, output and error on /dev/null and returns its
// process id at once; a thread of its own waits for it, so it never stays a zombie and
// the caller never blocks. Fails when it cannot start.
collector_contracts::error::Result<pid_t> spawn_detached(const Command& command);

// The desktop's program that opens a URL or a path with the user's default application.
inline constexpr std::string_view kDesktopOpener = "xdg-open";

// Opens `target` (a URL or an absolute path) with the default application: starts
// kDesktopOpener as spawn_detached does, with the target's bytes as its one argument, in
// a session of its own so that it outlives us and gets none of our terminal's signals.
// Refuses an empty target and one that starts with '-', which the opener would read as
// an option of its own. Fails with "start xdg-open" over the cause when it cannot start.
collector_contracts::error::Status<> open_with_default_application(std::string_view target);

}  // namespace vantrel_platform::process
