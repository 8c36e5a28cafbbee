// The command signature of a shell command: program base name and subcommand.
#pragma once

#include <string>
#include <string_view>

namespace collector_parser::command {

struct CommandClassification {
  std::string family;  // the same text as `program`
  std::string program;
  std::string subcommand;

  bool operator==(const CommandClassification&) const = default;
};

// Splits at Unicode white space only: no quoting, separators or environment assignments.
CommandClassification classify_command(std::string_view command);

}  // namespace collector_parser::command
