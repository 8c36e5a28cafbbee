/*
 * Builds the grant tables for the window "main" once, from a per-module list of command names,
 * then answers two questions from them: whether a command key sent by a page is served (check) and
 * whether a URL falls inside a scope (scope_admits_url). check looks only at "plugin:" keys,
 * refuses on any matching denial before it looks for a matching grant, and hands back that grant's
 * scope. scope_admits_url parses the URL with parse_url, parses each stored pattern with
 * parse_pattern and compares the two with pattern_admits, so a URL that fails to parse is refused
 * before any pattern is tried.
 */
#include "vantrel_desktop/context/capability.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

#include "settings.hpp"

namespace vantrel_desktop::context::capability {

namespace {

// Comes from the build settings header; both the scope patterns and dashboard_domain() read it.
constexpr std::string_view kDashboardDomain = VANTREL_DASHBOARD_DOMAIN;
constexpr std::string_view kWindowLabel = "main";
// The id of the single scope build_tables creates; open_url's grant carries it, and the test looks
// it up as 1.
constexpr std::uint64_t kOpenUrlScope = 1;

// One plugin module and its command names; build_tables turns each pair into the key
// "plugin:<name>|<command>".
struct Module {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
};

// The grants of the window "main", per module.
const Module kGranted[] = {
    {"app",
     {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows", "shell_version"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows",
      "scale_factor",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "is_fullscreen",
      "is_minimized",
      "is_maximized",
      "is_focused",
      "is_decorated",
      "is_resizable",
      "is_maximizable",
      "is_minimizable",
      "is_closable",
      "is_visible",
      "is_enabled",
      "title",
      "current_monitor",
      "primary_monitor",
      "monitor_from_point",
      "available_monitors",
      "cursor_position",
      "theme",
      "is_always_on_top",
      "activity_name",
      "scene_identifier",
      "internal_toggle_maximize",
      "show",
      "hide",
      "set_focus",
      "close"}},
    {"notification",
     {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
      "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
      "list_channels", "delete_channel", "create_channel", "permission_state"}},
    {"opener", {"open_url"}},
};

// Appends in place; g++ 12 warns falsely about operator+ chains on std::string.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  // Example: {"plugin:", "event", "|", "listen"} gives "plugin:event|listen".
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// Each module and command pair yields one key with one grant: window "main", local origin, and no
// scope except for opener's open_url. A name listed twice under one module would push a second
// grant onto the same key.
Tables build_tables() {
  Tables tables;
  for (const Module& module : kGranted) {
    for (const std::string_view command : module.commands) {
      std::string key = concat({"plugin:", module.name, "|", command});
      Grant grant;
      grant.windows = {std::string(kWindowLabel)};
      grant.context = Origin::kLocal;
      if (module.name == "opener" && command == "open_url") grant.scope_id = kOpenUrlScope;
      tables.allowed[std::move(key)].push_back(std::move(grant));
    }
  }
  tables.scopes[kOpenUrlScope].allow_urls = {concat({"https://", kDashboardDomain, "/*"}),
                                             concat({"https://*.", kDashboardDomain, "/*"}),
                                             "http://localhost:*/*", "http://127.0.0.1:*/*"};
  return tables;
}

// Window patterns are plain labels here: "main" holds no wildcard.
bool grant_matches(const Grant& grant, std::string_view label, Origin origin) {
  // The origin must equal the grant's exactly, so a grant for kLocal never serves content of
  // kRemote.
  if (grant.context != origin) return false;
  for (const std::string& pattern : grant.windows) {
    // Exact, case-sensitive comparison: "Main" does not match "main".
    if (pattern == label) return true;
  }
  return false;
}

// ASCII-only lowering that does not depend on the C locale; bytes outside A-Z pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

// A pattern "scheme://host[:port|:*]/path" with host "*.domain" for any subdomain and a
// path ending in "*" for any continuation.
struct Pattern {
  std::string scheme;
  std::string host;
  bool any_subdomain = false;
  bool any_port = false;
  std::optional<std::uint16_t> port;
  std::string path;
};

std::optional<Pattern> parse_pattern(std::string_view text) {
  Pattern pattern;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  pattern.scheme = to_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  pattern.path = std::string(rest.substr(slash));
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    if (port == "*") {
      pattern.any_port = true;
    } else {
      std::uint16_t value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
      pattern.port = value;
    }
  }
  // Only a leading "*." is special; a '*' anywhere else in the host stays literal and must equal
  // the URL's host.
  if (authority.starts_with("*.")) {
    pattern.any_subdomain = true;
    authority.remove_prefix(2);
  }
  pattern.host = to_lower(authority);
  return pattern;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

// Scheme, host, port and path must all agree; a mismatch in any one of them refuses.
bool pattern_admits(const Pattern& pattern, const ParsedUrl& url) {
  if (pattern.scheme != url.scheme) return false;
  if (pattern.any_subdomain) {
    // At least one label before the domain: "x.vantrel.dev", never "vantrel.dev" itself or
    // "evilvantrel.dev".
    if (url.host.size() <= pattern.host.size() + 1) return false;
    if (!url.host.ends_with(pattern.host)) return false;
    // Example with pattern host "example.com" (11 characters): "app.example.com" (15) passes the
    // length check (15 > 12) and the suffix check, and the character at 15 - 11 - 1 = 3 is '.', so
    // it is admitted; "evilexample.com" has 'l' there and is refused.
    if (url.host[url.host.size() - pattern.host.size() - 1] != '.') return false;
  } else if (url.host != pattern.host) {
    return false;
  }
  if (!pattern.any_port) {
    const auto wanted = pattern.port ? pattern.port : default_port(pattern.scheme);
    const auto have = url.port ? url.port : default_port(url.scheme);
    if (wanted != have) return false;
  }
  return path_matches(pattern.path, url.path);
}

}  // namespace

const Tables& tables() {
  // Built on the first call and kept for the program's life; a function-local static is
  // initialised once even when several threads call at the same time.
  static const Tables built = build_tables();
  return built;
}

std::string_view dashboard_domain() { return kDashboardDomain; }

Decision check(std::string_view key, std::string_view label, Origin origin) {
  // Any key that does not begin with "plugin:" is served whatever the label or origin; the test
  // relies on this for "connection_status" and "update_to_latest".
  if (!key.starts_with("plugin:")) {
    // The application's own commands: it declares no permissions, so the tables are not asked.
    return Decision{true, std::nullopt};
  }
  const Tables& gate = tables();
  // Denials are looked at first, so a matching denial wins over any grant; the built tables hold
  // no denials.
  if (const auto denied = gate.denied.find(key); denied != gate.denied.end()) {
    for (const Grant& grant : denied->second) {
      if (grant_matches(grant, label, origin)) return Decision{};
    }
  }
  const auto allowed = gate.allowed.find(key);
  // Keys are matched exactly, so a different case or a trailing space finds no entry and is
  // refused with the default Decision.
  if (allowed == gate.allowed.end()) return Decision{};
  for (const Grant& grant : allowed->second) {
    // The first matching grant decides, and its scope travels with the decision: open_url yields
    // scope 1, every other granted command none.
    if (grant_matches(grant, label, origin)) return Decision{true, grant.scope_id};
  }
  return Decision{};
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
  }
  const size_t sep = url.find("://");
  // A non-empty scheme is required; text without "://", such as "mailto:" or "tel:" addresses, is
  // absent.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedUrl parsed;
  parsed.scheme = to_lower(url.substr(0, sep));
  for (const char c : parsed.scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (authority.starts_with('[')) return std::nullopt;  // no pattern names an IPv6 host
  // The first ':' starts the port, which must be all digits and fit in 16 bits; "host:" with
  // nothing after it and "host:1:2" are both refused.
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint16_t value = 0;
    const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
    parsed.port = value;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  // A host name only: a percent-escape or a non-ASCII character (a fullwidth solidus, say)
  // would pass the suffix match here yet name another host once the browser decodes it.
  for (const char c : authority) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  parsed.host = to_lower(authority);
  // A single trailing dot is dropped; a host of "." alone becomes empty and is refused on the next
  // line.
  if (parsed.host.ends_with('.')) parsed.host.pop_back();  // "vantrel.dev." is the same host
  if (parsed.host.empty()) return std::nullopt;
  const size_t path_end = tail.find_first_of("?#");
  const std::string_view path = tail.substr(0, path_end);
  parsed.path.assign(path.empty() ? std::string_view("/") : path);
  return parsed;
}

bool scope_admits_url(std::uint64_t scope_id, std::string_view url) {
  // An unknown scope id admits nothing.
  const auto scope = tables().scopes.find(scope_id);
  if (scope == tables().scopes.end()) return false;
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  // Deny patterns are tried before allow patterns, so a matching deny refuses even where an allow
  // would admit; a pattern whose text does not parse is skipped in both loops.
  for (const std::string& deny : scope->second.deny_urls) {
    if (const auto pattern = parse_pattern(deny); pattern && pattern_admits(*pattern, *parsed)) return false;
  }
  for (const std::string& allow : scope->second.allow_urls) {
    if (const auto pattern = parse_pattern(allow); pattern && pattern_admits(*pattern, *parsed)) return true;
  }
  // No allow pattern matched, so the URL is refused.
  return false;
}

}  // namespace vantrel_desktop::context::capability
