#pragma once
// What the launcher's window says to the window manager and hears from it:
// the frame it will draw, the window's fixed size, its first state, the
// time of the user's last input, requests to come forward, the server's
// time, and the end of the desktop's startup notification.

#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "platform/window.hpp"
#include "platform/linux/window_place.hpp"

namespace orbel::platform {

struct FrameExtents {
  long left = 0;
  long right = 0;
  long top = 0;
  long bottom = 0;
};

class WmConversation {
 public:
  // `lost` is the window's flag for a connection that is gone for good.
  WmConversation(Display* dpy, Window window, int screen, const bool& lost);

  // The frame the window manager will draw around the still unmapped
  // window, when it tells; none without a window manager that answers in
  // time.
  std::optional<FrameExtents> ask_frame_extents();

  // The window's place and its size, which the user can neither change nor
  // maximise.
  void set_fixed_size(ScreenPoint corner, int width, int height);

  // How the window first appears when mapped: NormalState or IconicState.
  void set_initial_state(int state);

  // The time of the user's last input in the window; 0 keeps it from
  // taking the focus when mapped.
  void set_user_time(long time);
  void forget_user_time();

  // Asks the window manager to bring the window forward as of `time`.
  void ask_activation(Time time);

  // The time a request to come forward carries: the time in the startup id
  // of the start it answers; else, for a second start, the server's time
  // now; else the window's last input (`last_input`).
  Time activation_time(const ActivationCause& cause, Time last_input);

  // Before the window is mapped to come forward: marks it with the time the
  // start it answers was asked for, when the startup id tells it, so the
  // window manager weighs the map itself as of then; else leaves no mark,
  // and the request to come forward decides. Returns the time that request
  // carries.
  Time mark_user_time(const ActivationCause& cause, Time last_input);

  // The server's time now; `fallback` when the server does not tell.
  Time server_time(Time fallback);

  // Tells the desktop that the start named `id` is over.
  void end_startup(const std::string& id);

 private:
  bool wm_supports(Atom wanted);
  std::optional<FrameExtents> read_frame_extents(Atom extents);
  static Bool is_timestamp(Display*, XEvent* event, XPointer self);

  Display* dpy_;
  Window window_;
  int screen_;
  const bool& lost_;
  Atom user_time_;
  Atom timestamp_;
  Atom active_window_;
  Atom startup_info_begin_;
  Atom startup_info_;
};

}  // namespace orbel::platform
