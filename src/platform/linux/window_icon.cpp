#include "platform/linux/window_icon.hpp"

#include <X11/Xatom.h>
#include <cairo.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "shell/shell.h"

namespace orbel::platform {
namespace {

struct PngReader {
  const unsigned char* at;
  std::size_t left;
};

cairo_status_t read_png_bytes(void* closure, unsigned char* out, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (length > reader->left) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, reader->at, length);
  reader->at += length;
  reader->left -= length;
  return CAIRO_STATUS_SUCCESS;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// Cairo keeps colour premultiplied by alpha; the property wants it straight.
unsigned long straight_argb(std::uint32_t premultiplied) {
  const std::uint32_t a = premultiplied >> 24;
  if (a == 0) return 0;
  auto channel = [&](int shift) { return ((premultiplied >> shift & 0xFF) * 255 + a / 2) / a; };
  return static_cast<unsigned long>(a << 24 | channel(16) << 16 | channel(8) << 8 | channel(0));
}

// Appends one image's size and pixels; false (and nothing appended) when the
// PNG does not decode to a `side` by `side` image.
bool append_image(std::vector<unsigned long>& out, const shell_icon_image& image) {
  PngReader reader{image.png, image.png_size};
  Surface surface(cairo_image_surface_create_from_png_stream(read_png_bytes, &reader), &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  const int width = cairo_image_surface_get_width(surface.get());
  const int height = cairo_image_surface_get_height(surface.get());
  const cairo_format_t format = cairo_image_surface_get_format(surface.get());
  if (width != static_cast<int>(image.size) || height != width ||
      (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)) {
    return false;
  }
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  out.push_back(static_cast<unsigned long>(width));
  out.push_back(static_cast<unsigned long>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4, 4);
      if (format == CAIRO_FORMAT_RGB24) pixel |= 0xFF000000u;
      out.push_back(straight_argb(pixel));
    }
  }
  return true;
}

}  // namespace

std::vector<unsigned long> window_icon_cardinals(std::span<const unsigned char> icon) {
  std::array<shell_icon_image, SHELL_ICON_MAX_IMAGES> images{};
  const int count = read_icon_images(icon.data(), static_cast<std::uint32_t>(icon.size()), images.data(),
                                     static_cast<int>(images.size()));
  std::vector<unsigned long> out;
  for (int i = 0; i < count; ++i) {
    const shell_icon_image& image = images[static_cast<std::size_t>(i)];
    if (image.size <= kLargestWindowIcon) append_image(out, image);
  }
  return out;
}

void set_window_icon(Display* dpy, Window window) {
  const unsigned char* data = nullptr;
  std::uint32_t size = 0;
  if (load_rcdata(SHELL_ICON_RESOURCE_ID, &data, &size) != 1) return;
  const std::vector<unsigned long> cardinals = window_icon_cardinals({data, size});
  if (cardinals.empty()) return;
  // Format 32 data is handed to Xlib as longs, whatever their width.
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(cardinals.data()), static_cast<int>(cardinals.size()));
}

}  // namespace orbel::platform
