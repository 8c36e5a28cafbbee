/*
 * Resolves sample names against VANTREL_SAMPLES_DIR, a path fixed when the code is built.
 * read_sample aborts the process with a message unless the named path is a regular file.
 */
#include "vantrel_test/samples.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "vantrel_test/files.hpp"

namespace vantrel_test {

std::filesystem::path samples_dir() { return VANTREL_SAMPLES_DIR; }

std::filesystem::path sample_path(std::string_view name) { return samples_dir() / std::string(name); }

std::string read_sample(std::string_view name) {
  const auto path = sample_path(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::fprintf(stderr, "no sample %s\n", path.c_str());
    std::abort();
  }
  return read_file(path);
}

}  // namespace vantrel_test
