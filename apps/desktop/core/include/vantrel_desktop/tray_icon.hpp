// The tray's image: a 256 x 256 greyscale PNG with alpha compiled into the program,
// decoded at start into RGBA pixels that the tray draws as a template (its alpha only).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/error.hpp"

namespace vantrel_desktop::tray_icon {

inline constexpr std::uint32_t kSize = 256;

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// The compiled-in PNG file.
std::span<const std::uint8_t> embedded_png();

// Decodes PNG bytes into RGBA. Fails with "decode tray icon: " and the decoder's text,
// also for an image that is not 256 x 256.
collector_contracts::error::Result<Image, error::DesktopError> decode(std::span<const std::uint8_t> png);

}  // namespace vantrel_desktop::tray_icon
