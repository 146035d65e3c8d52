/*
 * Reads the icon resource the executable carries and decodes its images for use on a window. The
 * listing goes into a fixed array of SHELL_ICON_MAX_IMAGES entries, and an entry listed as too
 * large is passed over before the cost of decoding it.
 */
#include "ui/launcher_icon.hpp"

#include <array>
#include <cstdint>

#include "shell/shell.h"

namespace orbel {

platform::WindowIcon window_icon_of(std::span<const unsigned char> icon) {
  std::array<shell_icon_image, SHELL_ICON_MAX_IMAGES> images{};
  const int count = read_icon_images(icon.data(), static_cast<std::uint32_t>(icon.size()), images.data(),
                                     static_cast<int>(images.size()));
  platform::WindowIcon out;
  // A count of zero or below skips the loop and leaves the result empty.
  for (int i = 0; i < count; ++i) {
    const shell_icon_image& listed = images[static_cast<std::size_t>(i)];
    if (listed.size > kLargestWindowIcon) continue;
    auto image = platform::decode_png_icon_image({listed.png, listed.png_size});
    if (image && image->side == listed.size) out.push_back(std::move(*image));
  }
  return out;
}

platform::WindowIcon launcher_window_icon() {
  const unsigned char* data = nullptr;
  std::uint32_t size = 0;
  if (load_rcdata(SHELL_ICON_RESOURCE_ID, &data, &size) != 1) return {};
  return window_icon_of({data, size});
}

}  // namespace orbel
