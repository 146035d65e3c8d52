#include "platform/linux/x11_wm_conversation.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>

#include "platform/linux/startup_notification.hpp"
#include "platform/linux/x11_events.hpp"

namespace orbel::platform {
namespace {

// How long the window manager may take to say how wide its frame will be.
constexpr std::chrono::milliseconds kFrameExtentsWait{2000};
// Frame sides past this are a window manager's nonsense, not a frame.
constexpr long kMaxFrameSide = 1000;
constexpr long kMaxSupportedAtoms = 4096;

// The Motif hints that window managers read for the functions they offer
// and the decorations they draw: flags, functions, decorations, input
// mode, status.
constexpr long kMotifHintsFunctions = 1L << 0;
constexpr long kMotifHintsDecorations = 1L << 1;
constexpr long kMotifFunctionMove = 1L << 2;
constexpr long kMotifFunctionMinimise = 1L << 3;
constexpr long kMotifFunctionClose = 1L << 5;
constexpr long kMotifDecorBorder = 1L << 1;
constexpr long kMotifDecorTitle = 1L << 3;
constexpr long kMotifDecorMenu = 1L << 4;
constexpr long kMotifDecorMinimise = 1L << 5;
constexpr int kMotifHintsCount = 5;

}  // namespace

WmConversation::WmConversation(Display* dpy, Window window, int screen, const bool& lost)
    : dpy_(dpy),
      window_(window),
      screen_(screen),
      lost_(lost),
      user_time_(XInternAtom(dpy, "_NET_WM_USER_TIME", False)),
      timestamp_(XInternAtom(dpy, "_ORBEL_TIMESTAMP", False)),
      active_window_(XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False)),
      startup_info_begin_(XInternAtom(dpy, "_NET_STARTUP_INFO_BEGIN", False)),
      startup_info_(XInternAtom(dpy, "_NET_STARTUP_INFO", False)) {}

bool WmConversation::wm_supports(Atom wanted) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy_, RootWindow(dpy_, screen_), XInternAtom(dpy_, "_NET_SUPPORTED", False), 0,
                         kMaxSupportedAtoms, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    found = format == 32 && std::find(atoms, atoms + count, wanted) != atoms + count;
    XFree(data);
  }
  return found;
}

std::optional<FrameExtents> WmConversation::read_frame_extents(Atom extents) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<FrameExtents> out;
  if (XGetWindowProperty(dpy_, window_, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    const auto* v = reinterpret_cast<const long*>(data);
    if (format == 32 && count == 4 && std::all_of(v, v + 4, [](long e) { return e >= 0 && e < kMaxFrameSide; })) {
      out = FrameExtents{v[0], v[1], v[2], v[3]};
    }
    XFree(data);
  }
  return out;
}

std::optional<FrameExtents> WmConversation::ask_frame_extents() {
  const Atom request = XInternAtom(dpy_, "_NET_REQUEST_FRAME_EXTENTS", False);
  const Atom extents = XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False);
  if (lost_ || !wm_supports(request)) return std::nullopt;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = request;
  event.xclient.format = 32;
  XSendEvent(dpy_, RootWindow(dpy_, screen_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(dpy_);
  const auto until = std::chrono::steady_clock::now() + kFrameExtentsWait;
  bool told = false;
  while (!told && !lost_) {
    // Only the window's property changes are taken from the queue; the
    // window's loop sees every other event later, in order.
    XEvent changed;
    while (!told && XCheckTypedWindowEvent(dpy_, window_, PropertyNotify, &changed)) {
      told = changed.xproperty.atom == extents;
    }
    if (told || !await_server(dpy_, until)) break;
  }
  return lost_ ? std::nullopt : read_frame_extents(extents);
}

void WmConversation::set_fixed_size(ScreenPoint corner, int width, int height) {
  XSizeHints* size = XAllocSizeHints();
  if (size == nullptr) return;
  size->flags = PPosition | USPosition | PMinSize | PMaxSize;
  size->x = static_cast<int>(corner.x);
  size->y = static_cast<int>(corner.y);
  size->min_width = size->max_width = width;
  size->min_height = size->max_height = height;
  XSetWMNormalHints(dpy_, window_, size);
  XFree(size);
  // Equal minimum and maximum sizes alone still leave some window managers
  // offering to maximise: the window says it can be neither resized nor
  // maximised, and has no handle or button for either.
  const long motif[kMotifHintsCount] = {
      kMotifHintsFunctions | kMotifHintsDecorations,
      kMotifFunctionMove | kMotifFunctionMinimise | kMotifFunctionClose,
      kMotifDecorBorder | kMotifDecorTitle | kMotifDecorMenu | kMotifDecorMinimise,
      0,
      0,
  };
  const Atom motif_hints = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
  XChangeProperty(dpy_, window_, motif_hints, motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), kMotifHintsCount);
}

void WmConversation::set_initial_state(int state) {
  XWMHints* hints = XAllocWMHints();
  if (hints == nullptr) return;
  hints->flags = StateHint | InputHint;
  hints->initial_state = state;
  hints->input = True;
  XSetWMHints(dpy_, window_, hints);
  XFree(hints);
}

void WmConversation::set_user_time(long time) {
  XChangeProperty(dpy_, window_, user_time_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&time), 1);
}

void WmConversation::forget_user_time() { XDeleteProperty(dpy_, window_, user_time_); }

void WmConversation::ask_activation(Time time) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = active_window_;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // from an application
  event.xclient.data.l[1] = static_cast<long>(time);
  XSendEvent(dpy_, RootWindow(dpy_, screen_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// The window manager gives the focus only to a request newer than the
// user's last input elsewhere. A start was asked for when the desktop took
// the time in its startup id; a second start without one, just now; the
// window's own last input is older than any work the user did since.
Time WmConversation::activation_time(const ActivationCause& cause, Time last_input) {
  if (const auto time = startup_id_time(cause.startup_id)) return *time;
  if (!cause.second_start) return last_input;
  return server_time(last_input);
}

Time WmConversation::mark_user_time(const ActivationCause& cause, Time last_input) {
  const Time time = activation_time(cause, last_input);
  if (startup_id_time(cause.startup_id)) {
    set_user_time(static_cast<long>(time));
  } else {
    forget_user_time();
  }
  return time;
}

// The time of a zero-length change to a property of the window, whose
// event arrives before the answer that ends the sync.
Time WmConversation::server_time(Time fallback) {
  static const unsigned char kNothing = 0;
  XChangeProperty(dpy_, window_, timestamp_, XA_STRING, 8, PropModeAppend, &kNothing, 0);
  XSync(dpy_, False);
  XEvent event;
  if (!lost_ && XCheckIfEvent(dpy_, &event, &WmConversation::is_timestamp, reinterpret_cast<XPointer>(this))) {
    return event.xproperty.time;
  }
  return fallback;
}

Bool WmConversation::is_timestamp(Display*, XEvent* event, XPointer self) {
  const auto* talk = reinterpret_cast<const WmConversation*>(self);
  return event->type == PropertyNotify && event->xproperty.window == talk->window_ &&
         event->xproperty.atom == talk->timestamp_;
}

// The message goes to the root in pieces, from a window made only to send
// it, as the desktop's own programs send theirs.
void WmConversation::end_startup(const std::string& id) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window sender = XCreateWindow(dpy_, RootWindow(dpy_, screen_), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                      CWOverrideRedirect, &attributes);
  bool first = true;
  for (const StartupInfoChunk& chunk : startup_remove_chunks(id)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = sender;
    event.xclient.message_type = first ? startup_info_begin_ : startup_info_;
    event.xclient.format = 8;
    std::copy(chunk.begin(), chunk.end(), event.xclient.data.b);
    XSendEvent(dpy_, RootWindow(dpy_, screen_), False, PropertyChangeMask, &event);
    first = false;
  }
  XDestroyWindow(dpy_, sender);
}

}  // namespace orbel::platform
