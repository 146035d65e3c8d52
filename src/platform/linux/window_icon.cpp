/*
 * Turns PNG bytes in memory into straight ARGB pixels and publishes such images as a window
 * property. Cairo pulls the bytes through a callback that moves a cursor over the caller's span,
 * and each decoded pixel is then freed of its alpha scaling. A set of images is later flattened
 * into one list of longs that replaces the property in a single request.
 */
#include "platform/linux/window_icon.hpp"

#include <X11/Xatom.h>
#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace orbel::platform {
namespace {

struct PngReader {
  const unsigned char* at;
  std::size_t left;
};

cairo_status_t read_png_bytes(void* closure, unsigned char* out, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  // A short supply fails the read before anything is copied, so the cursor never passes the end of
  // the span.
  if (length > reader->left) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, reader->at, length);
  reader->at += length;
  reader->left -= length;
  return CAIRO_STATUS_SUCCESS;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Cairo keeps colour premultiplied by alpha; the icon's pixels are straight.
std::uint32_t straight_argb(std::uint32_t premultiplied) {
  const std::uint32_t a = premultiplied >> 24;
  if (a == 0) return 0;
  // Adding a / 2 rounds to the nearest value: in 0x80402000 alpha is 128 and red 64, so red
  // becomes (64 * 255 + 64) / 128 = 128.
  auto channel = [&](int shift) { return ((premultiplied >> shift & 0xFF) * 255 + a / 2) / a; };
  return a << 24 | channel(16) << 16 | channel(8) << 8 | channel(0);
}

}  // namespace

std::optional<IconImage> decode_png_icon_image(std::span<const unsigned char> png) {
  PngReader reader{png.data(), png.size()};
  Surface surface(cairo_image_surface_create_from_png_stream(read_png_bytes, &reader), &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  const int width = cairo_image_surface_get_width(surface.get());
  const int height = cairo_image_surface_get_height(surface.get());
  const cairo_format_t format = cairo_image_surface_get_format(surface.get());
  // An IconImage keeps one side only, so the picture must be square. The copy below reads these
  // two pixel layouts and no other.
  if (width <= 0 || height != width || (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)) {
    return std::nullopt;
  }
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  IconImage image;
  image.side = static_cast<std::uint32_t>(width);
  image.argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4, 4);
      // Cairo leaves the top byte of RGB24 undefined; forcing it to 255 makes the pixel opaque and
      // its channels pass through unchanged.
      if (format == CAIRO_FORMAT_RGB24) pixel |= 0xFF000000u;
      image.argb.push_back(straight_argb(pixel));
    }
  }
  return image;
}

std::vector<unsigned long> window_icon_cardinals(const WindowIcon& icon) {
  std::vector<unsigned long> out;
  for (const IconImage& image : icon) {
    out.push_back(image.side);
    out.push_back(image.side);
    out.insert(out.end(), image.argb.begin(), image.argb.end());
  }
  return out;
}

void set_window_icon(Display* dpy, Window window, const WindowIcon& icon) {
  const std::vector<unsigned long> cardinals = window_icon_cardinals(icon);
  if (cardinals.empty()) return;
  // Format 32 data is handed to Xlib as longs, whatever their width.
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(cardinals.data()), static_cast<int>(cardinals.size()));
}

}  // namespace orbel::platform
