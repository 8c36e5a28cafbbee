// What the window's page may call: the resolved grants of the window "main" as data, and
// the gate that consults them. Built into the program; nothing is added at run time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_desktop::context::capability {

// Where the calling content came from: the application's own assets, or anywhere else.
enum class Origin { kLocal, kRemote };

struct Grant {
  std::vector<std::string> windows;  // window label patterns; "main" only
  Origin context = Origin::kLocal;
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<std::string> allow_urls;  // URL patterns
  std::vector<std::string> deny_urls;
};

struct Tables {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // "plugin:module|command"
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> scopes;
  bool app_declares_permissions = false;
};

// The tables of the window "main". Of the opener only "open_url" (scope 1) is granted and
// no autostart command is: the page uses neither, and "open_path" would open any local file.
const Tables& tables();

// The dashboard domain scope 1 admits (a build setting).
std::string_view dashboard_domain();

struct Decision {
  bool allowed = false;
  std::optional<std::uint64_t> scope_id;  // the scope the command runs with
};

// Whether a command sent by the page of window `label` is served. The application's own
// commands (keys without "plugin:") are served without the tables; a "plugin:" key needs a
// grant whose window pattern matches `label` and whose context is `origin`, and no denial.
Decision check(std::string_view key, std::string_view label, Origin origin);

// Whether scope `scope_id` admits `url`: the URL is parsed (scheme, host, port, path) and
// compared with each allow pattern part by part, never as a text glob. A URL with user
// information, an unknown scheme or no host is never admitted.
bool scope_admits_url(std::uint64_t scope_id, std::string_view url);

struct ParsedUrl {
  std::string scheme;                 // lower case
  std::string host;                   // lower case
  std::optional<std::uint16_t> port;  // as written; absent means the scheme's default
  std::string path;                   // at least "/"
};
// Absent for text that is not "scheme://host[:port][/path][?query][#fragment]" or that holds
// user information, white space or control characters, or whose host holds anything but ASCII
// letters, digits, hyphens and dots.
std::optional<ParsedUrl> parse_url(std::string_view url);

}  // namespace vantrel_desktop::context::capability
