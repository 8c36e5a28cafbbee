// The compiled-in tray image: a 256x256 grey-and-alpha PNG drawn as a template image.
#pragma once

#include <span>

namespace vantrel_desktop::gtk {

std::span<const unsigned char> tray_icon_png();

}  // namespace vantrel_desktop::gtk
