#include "collector_sync/git_remote.hpp"

#include "collector_contracts/text.hpp"
#include "collector_contracts/utf8.hpp"

namespace collector_sync::git_remote {

namespace utf8 = collector_contracts::utf8;
namespace {

// Drops any user part by keeping only the text after the last '@', or all of it when there is
// none.
std::string_view after_last_at(std::string_view text) {
  const auto at = text.rfind('@');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

}  // namespace

std::string normalize_git_remote(std::string_view url) {
  const std::string_view text = utf8::trim(url);
  std::string_view host;
  std::string_view path;
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view rest = text.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view authority = after_last_at(rest.substr(0, slash));
    path = rest.substr(slash + 1);
    const auto close = authority.find(']');
    if (authority.starts_with('[') && close != std::string_view::npos) {
      host = authority.substr(0, close + 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
  } else {
    // The scp-like form splits at its first colon. A colon at the start, or a slash before the
    // colon, rejects the text, so "./x:y" gives an empty string.
    const std::string_view rest = after_last_at(text);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    host = rest.substr(0, colon);
    if (host.find('/') != std::string_view::npos) return {};
    path = rest.substr(colon + 1);
  }

  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Slashes at both ends are trimmed before ".git" is removed, so "a/b.git/" becomes "a/b". Only
  // the host is lowercased; the path keeps its case.
  if (path.size() > 3 && path.ends_with(".git")) path.remove_suffix(4);
  if (host.empty() || path.empty()) return {};

  std::string out;
  out.reserve(host.size() + 1 + path.size());
  for (const char c : host) out.push_back(collector_contracts::text::ascii_lower(c));
  out.push_back('/');
  out.append(path);
  return out;
}

}  // namespace collector_sync::git_remote
