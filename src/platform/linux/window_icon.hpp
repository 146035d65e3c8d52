#pragma once
// The launcher's icon on its windows: `_NET_WM_ICON`, made from the icon the
// executable carries, so the title bar, the task switcher and the dock show
// the launcher's mark instead of the window manager's placeholder.

#include <X11/Xlib.h>

#include <span>
#include <vector>

namespace orbel::platform {

// The largest image the windows carry: task switchers ask for about this
// much, and larger ones cost every window a property of a quarter megabyte.
inline constexpr unsigned kLargestWindowIcon = 128;

// `_NET_WM_ICON`'s value for an icon resource: for each of its images up to
// kLargestWindowIcon, the width, the height and then the pixels row by row as
// ARGB, not premultiplied, one to a CARDINAL. Images that do not decode, or
// decode to another size than listed, are left out; empty when none remain.
std::vector<unsigned long> window_icon_cardinals(std::span<const unsigned char> icon);

// Sets the carried icon on `window`; called before the window is first
// mapped. Nothing when the executable carries no icon.
void set_window_icon(Display* dpy, Window window);

}  // namespace orbel::platform
