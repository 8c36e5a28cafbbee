// Replacing a small file in one step, so a crash or power cut leaves the old content or
// the new, never an empty or half-written file.
#pragma once

#include <filesystem>
#include <string_view>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/error.hpp"

namespace vantrel_desktop::atomic_file {

// Writes `bytes` to `temporary` (created or truncated), flushes it to stable storage,
// renames it over `target` and flushes the directory. On a failure before the rename
// the target is untouched; a failed rename leaves the temporary file in place.
collector_contracts::error::Status<error::IoError> replace(const std::filesystem::path& target,
                                                           const std::filesystem::path& temporary,
                                                           std::string_view bytes);

}  // namespace vantrel_desktop::atomic_file
