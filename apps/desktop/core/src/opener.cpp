// The opener: the desktop's default application for a URL or a path. The same opener as
// the sign-in's, so both start it the same hardened way.
#include "vantrel_desktop/ports.hpp"
#include "vantrel_platform/process.hpp"

namespace vantrel_desktop::ports {

namespace {

class SystemOpener final : public Opener {
 public:
  cerr::Status<> open(std::string_view target) override {
    return vantrel_platform::process::open_with_default_application(target);
  }
};

}  // namespace

Opener& system_opener() {
  static SystemOpener opener;
  return opener;
}

}  // namespace vantrel_desktop::ports
