// The built-in service endpoints and their environment overrides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace collector_embedder::defaults {

// Deployment settings, fixed when the program is built.
struct Endpoints {
  std::string_view production_convex_site_url;
  std::string_view production_ingest_url;
  std::string_view development_convex_site_url;
  std::string_view development_ingest_url;
};
[[nodiscard]] const Endpoints& builtin();

// The ingest endpoint that belongs to a built-in backend site (trailing '/' ignored,
// otherwise compared byte for byte), or nothing.
[[nodiscard]] std::optional<std::string> ingest_url_for_convex(std::string_view convex_site_url);

// The variable's value, untrimmed, when it is set, valid UTF-8 and not blank; else `fallback`.
[[nodiscard]] std::string env_or_default(const char* name, std::string_view fallback);

// What a sign-in uses: the backend site, read first, then the ingest endpoint.
struct SignInEndpoints {
  std::string convex_site_url;
  std::string ingest_url;
};
[[nodiscard]] SignInEndpoints sign_in_endpoints();

}  // namespace collector_embedder::defaults
