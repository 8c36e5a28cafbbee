/*
 * Returns the release endpoint and update public key from the VANTREL_UPDATE_ENDPOINT and
 * VANTREL_UPDATE_PUBLIC_KEY macros.
 */
#include "vantrel_desktop/update/settings.hpp"

namespace vantrel_desktop::update::settings {

std::string_view release_endpoint() { return VANTREL_UPDATE_ENDPOINT; }

std::string_view release_public_key() { return VANTREL_UPDATE_PUBLIC_KEY; }

}  // namespace vantrel_desktop::update::settings
