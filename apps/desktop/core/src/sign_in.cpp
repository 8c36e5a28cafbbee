// The real sign-in port: the browser sign-in of the collector packages, once that
// module is part of the build.
#include "vantrel_desktop/ports.hpp"

#if __has_include("collector_embedder/login.hpp")
#include "collector_embedder/login.hpp"
#define VANTREL_HAVE_LOGIN 1
#endif
#include "vantrel_desktop/logging.hpp"

namespace vantrel_desktop::ports {

namespace {

class SystemSignIn final : public SignIn {
 public:
  cerr::Result<Connection> run(const std::string& site_url, const std::string& ingest_url) override {
#ifdef VANTREL_HAVE_LOGIN
    collector_embedder::login::Options options;
    options.warn = [](std::string_view message) { logging::warn(logging::kTargetConnector, message); };
    return collector_embedder::login::run(site_url, ingest_url, options);
#else
    (void)site_url;
    (void)ingest_url;
    return cerr::Error("sign-in not available");
#endif
  }
};

}  // namespace

SignIn& system_sign_in() {
  static SystemSignIn sign_in;
  return sign_in;
}

}  // namespace vantrel_desktop::ports
