/*
 * Table test of classify_command: each command string maps to an expected program and subcommand.
 * The cases cover directory prefixes, a flag or a path-like second word giving no subcommand, a
 * leading assignment taken as the program, Unicode spaces as separators and blank input.
 */
#include "collector_parser/command.hpp"

#include <gtest/gtest.h>

namespace collector_parser::command {
namespace {

TEST(ClassifyCommand, ProgramAndSubcommand) {
  struct Case {
    const char* command;
    const char* program;
    const char* subcommand;
  };
  const Case cases[] = {
      {"git commit -m \"x\"", "git", "commit"},
      {"/usr/bin/make dist/app", "make", ""},
      {"npm --version", "npm", ""},
      {"FOO=1 npm test", "FOO=1", "npm"},
      {"C:\\tools\\Cargo.exe build", "Cargo.exe", "build"},
      {"bin/ run", "", "run"},
      {"cargo a\\b", "cargo", ""},
      {"\u3000git\u00A0status\u2028x", "git", "status"},
      {"git a\u200Bb", "git", "a\u200Bb"},
      {" \t\u0085 ", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const CommandClassification got = classify_command(c.command);
    EXPECT_EQ(got.program, c.program) << c.command;
    // In every case here, family is expected to equal the program.
    EXPECT_EQ(got.family, c.program) << c.command;
    EXPECT_EQ(got.subcommand, c.subcommand) << c.command;
  }
}

}  // namespace
}  // namespace collector_parser::command
