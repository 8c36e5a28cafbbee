/*
 * Runs the sign-in flow and checks where it may send credentials. login allows one sign-in at a
 * time through a try-lock on running_, and it skips the sign-in when already connected unless
 * forced. signed_in reads the site and ingest URLs from the environment or the built-in defaults
 * and refuses any that is not https (or http to a loopback host). It then runs sign_in_, drops the
 * previous org's keychain secret when the org changed, and refreshes the bus's connection state.
 * ensure_connected signs in only when no record loads.
 */
#include "vantrel_desktop/connector.hpp"

#include <exception>

#include "collector_contracts/utf8.hpp"
#include "collector_embedder/defaults.hpp"
#include "vantrel_desktop/commands.hpp"
#include "vantrel_desktop/engine.hpp"
#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::connector {

namespace cerr = collector_contracts::error;
namespace defaults = collector_embedder::defaults;

namespace {

constexpr std::string_view kTarget = logging::kTargetConnector;
constexpr const char* kSiteVariable = "VANTREL_CONVEX_SITE_URL";
constexpr const char* kIngestVariable = "VANTREL_INGEST_URL";

// Lowercases ASCII letters only; every other byte is left as it is.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted-decimal form.
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  // Using <= lets a trailing dot yield one empty part, which is refused, so "127.0.0.1." fails.
  while (i <= h.size()) {
    const std::size_t dot = h.find('.', i);
    const std::string_view part =
        std::string_view(h).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_allowed_endpoint(std::string_view url) {
  // The value is used as set; white space around it does not change where it points.
  url = collector_contracts::utf8::trim(url);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "https") return scheme_end + 3 < url.size();
  if (scheme != "http") return false;
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  auto host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 host keeps its brackets, so it can match "[::1]"; with no closing bracket,
    // npos + 1 wraps to 0 and the host becomes empty, which fails.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

SignInResult Connector::login(const state::AppStateBus& bus, bool force) {
  // A login that starts while another is running returns kInProgress instead of waiting.
  const std::unique_lock guard(running_, std::try_to_lock);
  if (!guard.owns_lock()) return std::string(kInProgress);
  if (!force && commands::is_connected(record_)) return cerr::Unit{};
  return signed_in(bus);
}

SignInResult Connector::signed_in(const state::AppStateBus& bus) {
  const auto& builtin = defaults::builtin();
  std::string site = defaults::env_or_default(kSiteVariable, builtin.production_convex_site_url);
  std::string ingest = defaults::env_or_default(kIngestVariable, builtin.production_ingest_url);
  // The credential and the transcripts' facts go to these; plain http could hand them
  // to anyone on the path.
  if (!is_allowed_endpoint(site)) {
    return std::string(kSiteVariable) + " must be an https URL (http only to a loopback host)";
  }
  if (!is_allowed_endpoint(ingest)) {
    return std::string(kIngestVariable) + " must be an https URL (http only to a loopback host)";
  }

  // Read before signing in, so that the org the record held can be compared with the new one
  // afterwards.
  std::optional<std::string> previous_org;
  if (auto previous = record_.load(); previous.ok() && previous->has_value())
    previous_org = (*previous)->org_id;

  std::optional<cerr::Result<ports::Connection>> outcome;
  try {
    outcome.emplace(sign_in_.run(site, ingest));
  } catch (const std::exception& e) {
    return std::string("login task panicked: ") + e.what();
  } catch (...) {
    return std::string("login task panicked: an exception of unknown type");
  }
  site.clear();
  ingest.clear();
  if (!outcome->ok()) return outcome->error().chain_text();
  const auto& connection = outcome->value();

  // Only a changed org drops the old secret; a failed removal is logged and the sign-in still
  // succeeds.
  if (previous_org && *previous_org != connection.org_id) {
    if (const auto removed = keychain_.remove(*previous_org); !removed.ok()) {
      logging::warn(kTarget, "failed to remove old Collector Credential",
                    {{"error", removed.error().message()}, {"org_id", *previous_org}});
    }
  }
  engine::refresh_connection(bus, record_);
  logging::info(kTarget, "connected", {{"org_id", connection.org_id}});
  return cerr::Unit{};
}

SignInResult Connector::ensure_connected(const state::AppStateBus& bus) {
  // Checks the record before taking the lock, so a call that finds a connection never contends
  // with a running login.
  if (commands::is_connected(record_)) return cerr::Unit{};
  return login(bus, false);
}

}  // namespace vantrel_desktop::connector
