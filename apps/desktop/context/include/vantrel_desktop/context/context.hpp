// The compiled-in application context: who the application is, its one window, the policy
// its page runs under and the page's assets. Everything here is fixed by the build; nothing
// is read from a file at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_desktop::context {

inline constexpr std::string_view kProductName = "Vantrel Desktop";
inline constexpr std::string_view kVersion = "0.1.25";

// The reverse-domain name the operating system knows the application by: it names the
// application data directory and the autostart entry. A build setting.
std::string_view identifier();

// "default-src 'self'; ..." exactly as configured, before a serve extends it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: data:; "
    "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-src 'none'; base-uri 'none'";

// The page's own origin: the custom scheme the window serves its assets from.
inline constexpr std::string_view kScheme = "vantrel";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kStartUrl = "vantrel://app/index.html";

struct PackageVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty when none
  std::string build_metadata;  // empty when none
  bool operator==(const PackageVersion&) const = default;
};

// Reads a semantic version ("0.1.25", "1.2.3-rc.1+build.5"). Absent for anything else:
// leading zeros, missing parts, empty identifiers, a leading "v".
std::optional<PackageVersion> parse_version(std::string_view text);

// The running version, parsed from kVersion.
const PackageVersion& package_version();

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  std::string_view url = kStartUrl;
  int width = 460;  // inner size, logical pixels
  int height = 620;
  bool centered = true;
  bool resizable = false;
  bool visible = false;  // created hidden; shown by the first-run rule, the tray or a second launch
};
const WindowConfig& main_window();

// 32x32 RGBA rows of the bundle icon, decoded when the application was built.
std::span<const unsigned char, 4096> window_icon_rgba();

// The bundle icons, in packaging order.
std::span<const std::string_view> bundle_icons();

// The updater's settings object: {"updater":{"endpoints":[...],"pubkey":"...","windows":{...}}}.
std::string_view plugin_settings_json();

// The script the window injects into every page before the page's own scripts run: it
// defines the bridge object the page calls commands and listens to events through.
std::string_view bridge_script();

// An asset as the window sends it.
struct ServedAsset {
  std::string mime;
  std::string body;
  std::string content_security_policy;  // the response's Content-Security-Policy header
  std::string_view cache_control = "no-store";
};

enum class ServeError {
  kNotFound,   // no asset under that key
  kCorrupt,    // the stored bytes do not decompress to the recorded size
  kNoEntropy,  // the OS random source failed; the page is not served without a fresh nonce
};
std::string_view to_string(ServeError error);

// Where a nonce comes from. The default reads the OS random source (getrandom); tests pass
// their own. Returns false when no random number could be had.
using NonceSource = bool (*)(std::uint64_t& out);
bool os_nonce(std::uint64_t& out);

struct ServeResult {
  std::optional<ServedAsset> asset;
  std::optional<ServeError> error;
};

// Serves the asset under `key` ("/index.html", "/main.js"; "/" means "/index.html"). The
// page's nonce placeholders are replaced by fresh nonces drawn for this serve alone, and the
// policy is extended with them and with the build's script hash. Never caches anything.
ServeResult serve(std::string_view key, NonceSource nonce = os_nonce);

// The policy extension rule on its own: `policy` with "script-src" and "style-src" made to
// hold 'self', then each nonce, then each hash; a directive with neither is left as it is.
std::string extend_policy(std::string_view policy, const std::vector<std::uint64_t>& script_nonces,
                          const std::vector<std::string>& script_hashes,
                          const std::vector<std::uint64_t>& style_nonces,
                          const std::vector<std::string>& style_hashes);

// The placeholders a page carries where a nonce goes (attribute values).
inline constexpr std::string_view kStyleNoncePlaceholder = "__VANTREL_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__VANTREL_SCRIPT_NONCE__";

// The script hashes valid on every page ("'sha256-...'").
std::vector<std::string> global_script_hashes();

}  // namespace vantrel_desktop::context
