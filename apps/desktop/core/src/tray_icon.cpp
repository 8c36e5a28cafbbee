/*
 * Decodes the PNG tray icon embedded in the binary into an RGBA pixel buffer using libpng's
 * simplified API. Any image that is not kSize by kSize pixels is rejected with a message built by
 * failure().
 */
#include "vantrel_desktop/tray_icon.hpp"

#include <png.h>

#include <string>

namespace vantrel_desktop::tray_icon {

namespace detail {
extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;
}  // namespace detail

namespace {

error::DesktopError failure(const std::string& text) {
  return error::DesktopError("decode tray icon: " + text);
}

}  // namespace

std::span<const std::uint8_t> embedded_png() { return {detail::kTrayIconPng, detail::kTrayIconPngSize}; }

collector_contracts::error::Result<Image, error::DesktopError> decode(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return failure(image.message);
  // The size is checked before the pixel buffer is allocated, and the image is freed explicitly on
  // this early return.
  if (image.width != kSize || image.height != kSize) {
    png_image_free(&image);
    return failure("expected " + std::to_string(kSize) + "x" + std::to_string(kSize) + " pixels, found " +
                   std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE is taken after the format is set to RGBA, so the buffer holds four bytes per
  // pixel.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng use the minimal stride for the chosen format.
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) return failure(image.message);
  return out;
}

}  // namespace vantrel_desktop::tray_icon
