/*
 * Supplies the compiled-in context and serves the page's embedded assets. serve finds an asset by
 * key in the generated table and Brotli-decompresses it into a buffer of the recorded size. For
 * HTML it then replaces each nonce placeholder with a fresh random number. Those nonces and the
 * global script hashes go into a copy of kContentSecurityPolicy through extend_policy, which
 * splits the policy into directives, extends script-src and style-src and joins them again.
 * parse_version reads semantic versions and backs package_version; each serve draws its own nonces
 * and keeps nothing between calls.
 */
#include "vantrel_desktop/context/context.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "embedded.hpp"
#include "settings.hpp"

namespace vantrel_desktop::context {

namespace {

constexpr std::string_view kIdentifier = VANTREL_APP_IDENTIFIER;
constexpr std::string_view kPluginSettings = VANTREL_PLUGIN_SETTINGS_JSON;

constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"};

// False for empty text, so an empty version part or identifier is refused.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> numeric_part(std::string_view text) {
  // A single "0" is allowed but "01" is not; digit strings too large for 64 bits fail in
  // from_chars and are refused.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when asked.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // With no further dot the count is npos, which takes the rest of the text. Example: "rc.1"
    // yields "rc" then "1"; "rc..1" or "rc." yields an empty part and is refused.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // With the flag set, "rc.01" is refused and "rc.0a" is kept, since only all-digit identifiers
    // count as numeric.
    if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Splits on ';' and trims spaces only. A trailing ';' or ";;" gives empty parts, which are
// dropped; an empty policy yields no directives.
std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string_view directive_name(std::string_view directive) {
  // The text up to the first space; a directive with no sources is all name.
  return directive.substr(0, directive.find(' '));
}

// Compares whole space-separated tokens after the name, so "'self'" is not found inside a longer
// token and the directive name itself is never matched.
bool has_source(std::string_view directive, std::string_view source) {
  size_t start = directive.find(' ');
  while (start != std::string_view::npos) {
    const size_t begin = start + 1;
    const size_t end = directive.find(' ', begin);
    if (directive.substr(begin, end == std::string_view::npos ? end : end - begin) == source) return true;
    start = end;
  }
  return false;
}

void extend_directive(std::vector<std::string>& directives, std::string_view name,
                      const std::vector<std::uint64_t>& nonces, const std::vector<std::string>& hashes) {
  // Without nonces or hashes the directive is neither touched nor created.
  if (nonces.empty() && hashes.empty()) return;
  std::string* target = nullptr;
  for (std::string& directive : directives) {
    if (directive_name(directive) == name) {
      target = &directive;
      break;
    }
  }
  // A missing directive is appended at the end; the pointer is taken after the append and nothing
  // is appended afterwards, so it stays valid.
  if (target == nullptr) {
    directives.emplace_back(name);
    target = &directives.back();
  }
  // 'self' is added once, then the nonces, then the hashes. Example: "style-src 'self'
  // 'unsafe-inline'" with style nonce 42 becomes "style-src 'self' 'unsafe-inline' 'nonce-42'";
  // the configured policy has no script-src, so one is appended as "script-src 'self' ..."
  // whenever there are script nonces or hashes.
  if (!has_source(*target, "'self'")) *target += " 'self'";
  for (const std::uint64_t nonce : nonces) *target += " 'nonce-" + std::to_string(nonce) + "'";
  for (const std::string& hash : hashes) *target += " " + hash;
}

// Replaces each placeholder with a nonce of its own; false when the random source failed.
bool fill_nonces(std::string& page, std::string_view placeholder, NonceSource source,
                 std::vector<std::uint64_t>& nonces) {
  size_t at = page.find(placeholder);
  while (at != std::string::npos) {
    std::uint64_t nonce = 0;
    // Returns with the page partly filled; serve discards it on false.
    if (!source(nonce)) return false;
    nonces.push_back(nonce);
    const std::string text = std::to_string(nonce);
    page.replace(at, placeholder.size(), text);
    // The search resumes after the inserted digits, so a nonce is never rescanned and each later
    // placeholder gets its own draw.
    at = page.find(placeholder, at + text.size());
  }
  return true;
}

const embedded::StoredAsset* find_asset(std::string_view key) {
  // Linear search over the generated table; keys are compared exactly, leading '/' included.
  for (size_t i = 0; i < embedded::kAssetCount; ++i) {
    if (embedded::kAssets[i].key == key) return &embedded::kAssets[i];
  }
  return nullptr;
}

}  // namespace

std::string_view identifier() { return kIdentifier; }

std::optional<PackageVersion> parse_version(std::string_view text) {
  PackageVersion version;
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    // Build metadata is cut at the first '+' before the pre-release is looked for, so a '-' inside
    // the metadata ("1.0.0+a-b") is not taken as a pre-release.
    version.build_metadata = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build_metadata, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    // The first '-' of what remains starts the pre-release, which may itself hold hyphens:
    // "1.2.3-rc-1" gives "rc-1".
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const size_t first = text.find('.');
  const size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = numeric_part(text.substr(0, first));
  const auto minor = numeric_part(text.substr(first + 1, second - first - 1));
  const auto patch = numeric_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// Parsed on the first call; value() throws std::bad_optional_access there if the text does not
// parse.
const PackageVersion& package_version() {
  // kVersion is a constant of the build; a text that does not parse is a build fault.
  static const PackageVersion version = parse_version(kVersion).value();
  return version;
}

const WindowConfig& main_window() {
  static const WindowConfig config;
  return config;
}

std::span<const unsigned char, 4096> window_icon_rgba() {
  // 32 x 32 pixels x 4 bytes (RGBA) = 4096 bytes, matching the span's fixed extent.
  return std::span<const unsigned char, 4096>(embedded::kWindowIconRgba, 4096);
}

std::span<const std::string_view> bundle_icons() { return kBundleIcons; }

std::string_view plugin_settings_json() { return kPluginSettings; }

std::string_view bridge_script() { return embedded::kBridgeScript; }

std::vector<std::string> global_script_hashes() {
  return std::vector<std::string>(embedded::kGlobalScriptHashes,
                                  embedded::kGlobalScriptHashes + embedded::kGlobalScriptHashCount);
}

std::string_view to_string(ServeError error) {
  switch (error) {
    case ServeError::kNotFound:
      return "asset not found";
    case ServeError::kCorrupt:
      return "embedded asset is corrupt";
    case ServeError::kNoEntropy:
      return "no random nonce available";
  }
  // Reached only for a value outside the three enumerators.
  return "asset error";
}

bool os_nonce(std::uint64_t& out) {
  unsigned char bytes[sizeof out];
  size_t have = 0;
  // getrandom may return fewer bytes than asked, so the loop reads until all eight bytes are
  // filled, retrying on EINTR and failing on any other error; with flags 0 it blocks until the
  // kernel's random pool is initialised.
  while (have < sizeof bytes) {
    const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(n);
  }
  // The bytes are copied as they come, in host byte order.
  std::memcpy(&out, bytes, sizeof out);
  return true;
}

std::string extend_policy(std::string_view policy, const std::vector<std::uint64_t>& script_nonces,
                          const std::vector<std::string>& script_hashes,
                          const std::vector<std::uint64_t>& style_nonces,
                          const std::vector<std::string>& style_hashes) {
  // Directives keep their original order, with any newly created script-src or style-src after
  // them, and are rejoined with "; ".
  std::vector<std::string> directives = split_directives(policy);
  extend_directive(directives, "script-src", script_nonces, script_hashes);
  extend_directive(directives, "style-src", style_nonces, style_hashes);
  std::string out;
  for (const std::string& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

ServeResult serve(std::string_view key, NonceSource nonce) {
  // An empty key and "/" both mean the start page.
  if (key == "/" || key.empty()) key = "/index.html";
  const embedded::StoredAsset* stored = find_asset(key);
  if (stored == nullptr) return {std::nullopt, ServeError::kNotFound};

  // The buffer is sized to the recorded served size; size goes in as the capacity and comes out as
  // the bytes written, so a failed decode (including output that would not fit) and a shorter
  // result are both reported as kCorrupt.
  std::string body(stored->served_size, '\0');
  size_t size = body.size();
  const BrotliDecoderResult decoded = BrotliDecoderDecompress(stored->stored_size, stored->stored, &size,
                                                              reinterpret_cast<uint8_t*>(body.data()));
  if (decoded != BROTLI_DECODER_RESULT_SUCCESS || size != stored->served_size) {
    return {std::nullopt, ServeError::kCorrupt};
  }

  std::vector<std::uint64_t> script_nonces;
  std::vector<std::uint64_t> style_nonces;
  // Only HTML assets get nonces; other assets still get the extended policy, with the global
  // hashes and no nonces.
  const bool is_html = std::string_view(stored->mime).starts_with("text/html");
  // Script placeholders are filled before style ones; if any draw fails, nothing is served.
  if (is_html && (!fill_nonces(body, kScriptNoncePlaceholder, nonce, script_nonces) ||
                  !fill_nonces(body, kStyleNoncePlaceholder, nonce, style_nonces))) {
    return {std::nullopt, ServeError::kNoEntropy};
  }

  ServedAsset asset;
  asset.mime = stored->mime;
  asset.body = std::move(body);
  // Per-page hashes would join here; the page has no inline script, so only the global ones.
  asset.content_security_policy =
      extend_policy(kContentSecurityPolicy, script_nonces, global_script_hashes(), style_nonces, {});
  return {std::move(asset), std::nullopt};
}

}  // namespace vantrel_desktop::context
