// Paths made relative to a repository root, as pure text functions (no file system).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace collector_parser::paths {

inline constexpr std::string_view kOutsideRepo = "outside_repo";

struct PathRoot {
  enum class Kind { Relative, Absolute, Drive, DriveRelative, Unc };
  Kind kind = Kind::Relative;
  char letter = 0;     // Drive, DriveRelative: ASCII lower case
  std::string server;  // Unc: ASCII lower case
  std::string share;   // Unc: ASCII lower case

  bool rooted() const { return kind == Kind::Absolute || kind == Kind::Drive || kind == Kind::Unc; }
  bool operator==(const PathRoot&) const = default;
};

struct ParsedPath {
  PathRoot root;
  std::vector<std::string> segments;

  bool operator==(const ParsedPath&) const = default;
};

// Splits at '/' and '\', drops "" and "." and resolves ".." (kept at the front of a
// relative path, dropped at the front of a rooted one).
std::vector<std::string> normalize_segments(std::string_view text, bool rooted);

// POSIX absolute, Windows drive ("C:\x", "C:x") and network share ("\\server\share\x") forms.
ParsedPath parse_path(std::string_view text);

bool contains_parent_segment(const std::vector<std::string>& segments);

// The path relative to `repo_root` with '/' separators, "." for the root itself, or
// "outside_repo" when it cannot be shown to lie inside the root. Bytes of `repo_root`
// that are not valid UTF-8 are read as U+FFFD.
std::string relativize_repo_path(std::string_view repo_root, std::string_view path);

}  // namespace collector_parser::paths
