/*
 * Resolves the built-in production and development endpoints, which are compiled in as macros, and
 * lets the environment override the sign-in endpoints. ingest_url_for_convex maps a known site URL
 * to its ingest URL, env_or_default treats an unset, non-UTF-8 or blank variable as absent, and
 * sign_in_endpoints combines the two with the production values as fallbacks.
 */
#include "collector_embedder/defaults.hpp"

#include <cstdlib>

#include "collector_contracts/utf8.hpp"

namespace collector_embedder::defaults {

const Endpoints& builtin() {
  static const Endpoints kEndpoints{VANTREL_PRODUCTION_CONVEX_SITE_URL, VANTREL_PRODUCTION_INGEST_URL,
                                    VANTREL_DEVELOPMENT_CONVEX_SITE_URL, VANTREL_DEVELOPMENT_INGEST_URL};
  return kEndpoints;
}

std::optional<std::string> ingest_url_for_convex(std::string_view convex_site_url) {
  while (!convex_site_url.empty() && convex_site_url.back() == '/') convex_site_url.remove_suffix(1);
  const auto& endpoints = builtin();
  if (convex_site_url == endpoints.production_convex_site_url) {
    return std::string(endpoints.production_ingest_url);
  }
  if (convex_site_url == endpoints.development_convex_site_url) {
    return std::string(endpoints.development_ingest_url);
  }
  return std::nullopt;
}

std::string env_or_default(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::string(fallback);
  const std::string_view text(value);
  // A value of only whitespace counts as unset; a value that passes is returned as written, not
  // trimmed.
  if (!collector_contracts::utf8::is_valid(text) || collector_contracts::utf8::trim(text).empty()) {
    return std::string(fallback);
  }
  return std::string(text);
}

SignInEndpoints sign_in_endpoints() {
  SignInEndpoints out;
  out.convex_site_url = env_or_default("VANTREL_CONVEX_SITE_URL", builtin().production_convex_site_url);
  out.ingest_url = env_or_default("VANTREL_INGEST_URL", builtin().production_ingest_url);
  return out;
}

}  // namespace collector_embedder::defaults
