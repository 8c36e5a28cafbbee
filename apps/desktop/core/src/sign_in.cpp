// The real sign-in port: the browser sign-in of the collector packages, once that
// module is part of the build.
#include "vantrel_desktop/ports.hpp"

#if __has_include("collector_embedder/login.hpp")
#include "collector_embedder/login.hpp"
#define VANTREL_HAVE_LOGIN 1
#endif

namespace vantrel_desktop::ports {

namespace {

class SystemSignIn final : public SignIn {
 public:
  cerr::Result<Connection> run(const std::string& site_url, const std::string& ingest_url) override {
#ifdef VANTREL_HAVE_LOGIN
    return collector_embedder::login::run(site_url, ingest_url);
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
