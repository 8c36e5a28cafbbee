// Semantic versions (SemVer 2.0) and their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_desktop::update::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::string build;                     // build metadata without its "+"; never compared
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]", with one optional leading "v". Nothing when
// the text is not a valid version: a missing or empty part, a numeric part with a leading
// zero or beyond 64 bits, a character outside [0-9A-Za-z-] in an identifier, white space.
std::optional<Version> parse(std::string_view text);

// SemVer precedence: major, minor and patch numerically; a pre-release ranks below its
// release; pre-release identifiers compare numerically when both are numeric, a numeric
// one below an alphanumeric one, otherwise in ASCII order, and a shorter list that is a
// prefix of a longer one ranks lower. Build metadata plays no part, so versions that
// differ only in it are equivalent.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace vantrel_desktop::update::semver
