// The updater's build settings: the release-manifest endpoint and the public key that
// verifies update packages. Both are fixed when the application is built.
#pragma once

#include <string_view>

namespace vantrel_desktop::update::settings {

// The https URL of the release manifest (…/vantrel/desktop/latest.json).
std::string_view release_endpoint();

// The base64 of minisign's public-key text; empty when the build was given none, in
// which case no update can be installed.
std::string_view release_public_key();

}  // namespace vantrel_desktop::update::settings
