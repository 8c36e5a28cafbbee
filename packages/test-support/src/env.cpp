/*
 * Changes the environment and the working directory for the length of a scope. ScopedEnv records
 * each variable's earlier value, or its absence, before every change, and puts those values back
 * in reverse order. ScopedWorkingDir keeps the previous directory and goes back to it, aborting if
 * either change fails.
 */
#include "vantrel_test/env.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vantrel_test {

ScopedEnv::~ScopedEnv() {
  // Reverse order makes a name changed twice end with its first saved value: with A unset, set
  // A=1, then set A=2, A is first put back to 1 and then unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::save(const std::string& name) {
  // The old value is copied before setenv can replace the storage it points to.
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
}

ScopedWorkingDir::ScopedWorkingDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  if (ec) {
    std::fprintf(stderr, "chdir %s: %s\n", dir.c_str(), ec.message().c_str());
    std::abort();
  }
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  if (ec) std::abort();
}

}  // namespace vantrel_test
