// UTF-8 checks shared by the readers of outside text (environment values, replies,
// keychain secrets): validity, lossy decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace collector_contracts::utf8 {

[[nodiscard]] bool is_valid(std::string_view bytes);

// Each maximal invalid sequence becomes one U+FFFD; valid text is returned unchanged.
[[nodiscard]] std::string lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property, not only ASCII) at both ends.
// Expects valid UTF-8.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);

}  // namespace collector_contracts::utf8
