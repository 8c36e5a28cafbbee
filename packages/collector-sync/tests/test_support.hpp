// Temporary directories, files and git repositories for the tests of this package.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "vantrel_test/files.hpp"
#include "vantrel_test/samples.hpp"
#include "vantrel_test/temp_dir.hpp"

namespace collector_sync::test_support {

using vantrel_test::read_file;
using vantrel_test::read_sample;
using vantrel_test::set_mtime;
using vantrel_test::TempDir;
using vantrel_test::write_file;

// An executable shell script standing in for git.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  return vantrel_test::write_executable(path, std::string("#!/bin/sh\n") + std::string(body));
}

// Runs a test set-up command (git init and friends) in `dir`; the paths involved are
// our own temporary ones, single-quoted.
inline void sh(const std::filesystem::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

// A repository with one commit on "main".
inline void make_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  sh(dir,
     "git -c init.defaultBranch=main init -q . && git config user.name Test && "
     "git config user.email test@example.invalid && echo x > f && git add f && git commit -qm init");
}

}  // namespace collector_sync::test_support
