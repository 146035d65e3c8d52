#pragma once
// Waiting on an X connection with a deadline, for the short conversations
// (the window manager's answer, the clipboard manager's) that must not
// hold the window's loop for long.

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>

#include "base/eintr.hpp"

namespace orbel::platform {

// Waits until the server sends something (read into Xlib's queue) or
// `until` passes; false then.
inline bool await_server(Display* dpy, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
  if (retry_on_eintr([&] { return ::poll(&fd, 1, static_cast<int>(left.count())); }) > 0) XPending(dpy);
  return true;
}

}  // namespace orbel::platform
