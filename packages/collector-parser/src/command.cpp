/*
 * Splits a command line on white space. The program is the base name of the first word, and the
 * family is set equal to it.
 */
#include "collector_parser/command.hpp"

#include "collector_parser/text.hpp"

namespace collector_parser::command {

CommandClassification classify_command(std::string_view command) {
  const auto words = text::split_white_space(command);
  CommandClassification result;
  if (words.empty()) return result;
  result.program = std::string(text::base_name(words[0]));
  if (words.size() > 1) {
    const std::string_view second = words[1];
    // A second word becomes the subcommand only when it is neither an option nor a path: "git
    // commit -m x" gives subcommand "commit", while "ls -la" gives none.
    if (second.front() != '-' && second.find_first_of("/\\") == std::string_view::npos) {
      result.subcommand = std::string(second);
    }
  }
  result.family = result.program;
  return result;
}

}  // namespace collector_parser::command
