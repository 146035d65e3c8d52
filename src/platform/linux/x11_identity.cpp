#include "platform/linux/x11_identity.hpp"

#include <X11/Xatom.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/linux/window_icon.hpp"

namespace orbel::platform {

void set_window_identity(Display* dpy, Window window, const WindowIcon& icon) {
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // A pid means nothing without the machine it runs on: a window manager
  // only signals a process of its own host.
  std::array<char, HOST_NAME_MAX + 1> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
    XChangeProperty(dpy, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host.data()), static_cast<int>(std::strlen(host.data())));
  }
  set_window_icon(dpy, window, icon);
}

}  // namespace orbel::platform
