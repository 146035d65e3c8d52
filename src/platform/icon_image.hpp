#pragma once
// The pixels of an icon, as the launcher's windows carry it: which icon is
// the caller's choice; the windows only show what they are handed.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orbel::platform {

// One square image: its side and its pixels row by row as ARGB, not
// premultiplied by alpha.
struct IconImage {
  std::uint32_t side = 0;
  std::vector<std::uint32_t> argb;
};

// The images of one icon, in the order the window system is to be told.
using WindowIcon = std::vector<IconImage>;

// A PNG held in memory as one icon image; none when it does not decode to a
// square image.
std::optional<IconImage> decode_png_icon_image(std::span<const unsigned char> png);

}  // namespace orbel::platform
