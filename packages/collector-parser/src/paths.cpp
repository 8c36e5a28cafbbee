/*
 * Turns path text into a root kind plus normalized segments, and uses that to express a path
 * relative to a repository root, falling back to kOutsideRepo. parse_path recognizes UNC,
 * drive-letter (rooted or drive-relative), absolute and relative forms, lowercasing server, share
 * and drive letter, and hands the rest to normalize_segments. relativize_repo_path parses both the
 * root and the path, requires the same root and a matching segment prefix, and passes what is left
 * through checked_candidate. That re-parse rejects any result that would read as rooted or that
 * climbs with "..".
 */
#include "collector_parser/paths.hpp"

#include "collector_parser/text.hpp"

namespace collector_parser::paths {

namespace {

// Both slash kinds separate segments on every platform, so "a\\b" and "a/b" give the same
// segments.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Joins the segments from index `from` on with '/', so Windows input comes out with forward
// slashes; e.g. {"repo","src","a.c"} from 1 gives "src/a.c", and `from` at the end gives "".
std::string join(const std::vector<std::string>& segments, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (i > from) out.push_back('/');
    out += segments[i];
  }
  return out;
}

// Last check on a relative result: it re-parses the joined text, so "./c:x" (segment "c:x") reads
// as drive-relative here and is reported as outside.
std::string checked_candidate(std::string candidate) {
  if (candidate.empty()) return std::string(kOutsideRepo);
  const char first = candidate.front();
  if (first == '$' || first == '/' || first == '\\' || first == '~') return std::string(kOutsideRepo);
  const ParsedPath again = parse_path(candidate);
  if (again.root.kind != PathRoot::Kind::Relative || contains_parent_segment(again.segments)) {
    return std::string(kOutsideRepo);
  }
  return candidate;
}

// Drive letters are already lowercased by parse_path, so they compare directly; Absolute roots
// carry nothing more, so any two match; kinds other than the three listed are never equal.
bool same_root(const PathRoot& path, const PathRoot& root) {
  if (path.kind != root.kind) return false;
  switch (root.kind) {
    case PathRoot::Kind::Absolute:
      return true;
    case PathRoot::Kind::Drive:
      return path.letter == root.letter;
    case PathRoot::Kind::Unc:
      return text::ascii_iequals(path.server, root.server) && text::ascii_iequals(path.share, root.share);
    default:
      return false;
  }
}

}  // namespace

// The loop runs while start <= size, so the piece after a trailing separator is visited (and
// skipped as empty). ".." removes the previous real segment; with none it is dropped on a rooted
// path and kept on a relative one: "a/../../b" gives {"..","b"} unrooted and {"b"} rooted.
std::vector<std::string> normalize_segments(std::string_view text, bool rooted) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view piece = text.substr(start, end - start);
    if (piece.empty() || piece == ".") {
      // skipped
    } else if (piece == "..") {
      // The back() check keeps leading ".." pieces stacked, so "../../x" stays {"..","..","x"}
      // instead of one ".." cancelling another.
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.emplace_back("..");
      }
    } else {
      segments.emplace_back(piece);
    }
    start = end + 1;
  }
  return segments;
}

ParsedPath parse_path(std::string_view input) {
  const std::string_view path = text::trim(input);
  ParsedPath parsed;
  // At most two separators are cut after "\\\\"; the third piece keeps every later separator for
  // normalize_segments. "\\\\srv\\share\\a\\b" gives server "srv", share "share", segments
  // {"a","b"}; with fewer than two non-empty pieces, parsing falls through to the other forms.
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    const std::string_view rest = path.substr(2);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (int cut = 0; cut < 2; ++cut) {
      std::size_t end = start;
      while (end < rest.size() && !is_separator(rest[end])) ++end;
      if (end >= rest.size()) break;
      pieces.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
    pieces.push_back(rest.substr(start));
    std::vector<std::string_view> kept;
    for (const std::string_view piece : pieces) {
      if (!piece.empty()) kept.push_back(piece);
    }
    if (kept.size() >= 2) {
      parsed.root.kind = PathRoot::Kind::Unc;
      parsed.root.server = text::ascii_lower(kept[0]);
      parsed.root.share = text::ascii_lower(kept[1]);
      if (kept.size() >= 3) parsed.segments = normalize_segments(kept[2], true);
      return parsed;
    }
  }
  // "C:\\x" is Drive with {"x"}; "C:x" is DriveRelative, not rooted, so a ".." in it is kept.
  if (path.size() >= 2 && path[1] == ':' && text::is_ascii_alpha(path[0])) {
    parsed.root.letter = text::ascii_lower(path[0]);
    const std::string_view rest = path.substr(2);
    const bool rooted = !rest.empty() && is_separator(rest.front());
    parsed.root.kind = rooted ? PathRoot::Kind::Drive : PathRoot::Kind::DriveRelative;
    parsed.segments = normalize_segments(rest, rooted);
    return parsed;
  }
  const bool rooted = !path.empty() && is_separator(path.front());
  parsed.root.kind = rooted ? PathRoot::Kind::Absolute : PathRoot::Kind::Relative;
  parsed.segments = normalize_segments(path, rooted);
  return parsed;
}

bool contains_parent_segment(const std::vector<std::string>& segments) {
  for (const std::string& segment : segments) {
    if (segment == "..") return true;
  }
  return false;
}

std::string relativize_repo_path(std::string_view repo_root, std::string_view path_text) {
  const std::string_view path = text::trim(path_text);
  if (path.empty()) return std::string(kOutsideRepo);
  // Only the root goes through lossy_utf8; the path is parsed as given.
  const ParsedPath root = parse_path(text::lossy_utf8(repo_root));
  const ParsedPath parsed = parse_path(path);

  // "." or "./" leave no segments and map to "."; a ".." can survive normalization only at the
  // front, so that check catches every climb out.
  if (!parsed.root.rooted()) {
    if (path.front() == '~' || parsed.root.kind == PathRoot::Kind::DriveRelative || path.front() == '$') {
      return std::string(kOutsideRepo);
    }
    if (parsed.segments.empty()) return ".";
    if (parsed.segments.front() == "..") return std::string(kOutsideRepo);
    return checked_candidate(join(parsed.segments, 0));
  }

  if (!same_root(parsed.root, root.root)) return std::string(kOutsideRepo);
  // E.g. root "/home/u/repo" and path "/home/u/repo/src/a.c" match on three segments and give
  // "src/a.c"; the root itself gives ".".
  if (parsed.segments.size() < root.segments.size()) return std::string(kOutsideRepo);
  // Drive and UNC roots compare segments ignoring ASCII case; a plain absolute root compares them
  // exactly.
  const bool fold_case = root.root.kind != PathRoot::Kind::Absolute;
  for (std::size_t i = 0; i < root.segments.size(); ++i) {
    const bool equal = fold_case ? text::ascii_iequals(parsed.segments[i], root.segments[i])
                                 : parsed.segments[i] == root.segments[i];
    if (!equal) return std::string(kOutsideRepo);
  }
  if (parsed.segments.size() == root.segments.size()) return ".";
  return checked_candidate(join(parsed.segments, root.segments.size()));
}

}  // namespace collector_parser::paths
