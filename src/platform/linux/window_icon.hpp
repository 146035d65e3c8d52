#pragma once
// The launcher's icon on its windows: `_NET_WM_ICON`, made from the icon's
// pixels, so the title bar, the task switcher and the dock show the
// launcher's mark instead of the window manager's placeholder.

#include <X11/Xlib.h>

#include <vector>

#include "platform/icon_image.hpp"

namespace orbel::platform {

// `_NET_WM_ICON`'s value: for each image, the width, the height and then
// the pixels row by row as ARGB, one to a CARDINAL.
std::vector<unsigned long> window_icon_cardinals(const WindowIcon& icon);

// Sets the icon on `window`; called before the window is first mapped.
// Nothing for an icon without images.
void set_window_icon(Display* dpy, Window window, const WindowIcon& icon);

}  // namespace orbel::platform
