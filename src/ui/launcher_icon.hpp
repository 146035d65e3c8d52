#pragma once
// The launcher's icon as its windows carry it (the window, the refusal
// dialog, the update-hold cover): the images of the icon the executable
// carries, small enough for a window's property.

#include <span>

#include "platform/icon_image.hpp"

namespace orbel {

// The largest image the windows carry: task switchers ask for about this
// much, and larger ones cost every window a property of a quarter megabyte.
inline constexpr unsigned kLargestWindowIcon = 128;

// The images of an icon resource up to kLargestWindowIcon, in its order.
// Images that do not decode, or decode to another size than listed, are
// left out; empty when none remain.
platform::WindowIcon window_icon_of(std::span<const unsigned char> icon);

// The icon the executable carries; empty when it carries none.
platform::WindowIcon launcher_window_icon();

}  // namespace orbel
