#pragma once
// What every window of the launcher tells the desktop about the process
// behind it, set before the window is first mapped: the window manager reads
// these when it takes the window on, and offers to end a launcher that
// stopped answering only when it knows the process and its machine; the
// launcher's icon goes with them, so no frame shows a placeholder first.

#include <X11/Xlib.h>

#include "platform/icon_image.hpp"

namespace orbel::platform {

// Sets the window's identity properties: `_NET_WM_PID` and, beside it as the
// window-manager standard requires, `WM_CLIENT_MACHINE`; and `_NET_WM_ICON`
// from `icon`.
void set_window_identity(Display* dpy, Window window, const WindowIcon& icon);

}  // namespace orbel::platform
