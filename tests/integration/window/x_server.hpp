#pragma once
// A private X server for window tests and a second client that looks at the
// launcher's window the way a window manager or another program would.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/process_guard.hpp"

// Last: Xlib's macros (None, Bool, Status) would break headers included after.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace orbel::testing {

// An Xvfb of the test's own, ended and reaped with this object.
class XServer {
 public:
  explicit XServer(const std::string& screen = "1280x1024x24") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    server_ = ProcessGuard::fork([&] {
      // A test process that dies (Xlib ends it on an unhandled X error)
      // takes its server along.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen.c_str(),
              static_cast<char*>(nullptr));
      return 127;
    });
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  const std::string& display() const { return display_; }
  void stop() { server_ = ProcessGuard(); }

 private:
  ProcessGuard server_;
  std::string display_;
};

struct FrameExtents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  Display* dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  // The first top-level window that `matches`.
  template <class F>
  std::optional<Window> find_top_level(F matches) {
    Window parent = 0, root_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (XQueryTree(dpy_, root(), &root_return, &parent, &children, &count) == 0) return std::nullopt;
    for (unsigned i = 0; i < count && !found; ++i) {
      if (matches(children[i])) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The first window at any depth (a window manager puts a client in its
  // frame) that `matches`, below `from` (the root when 0).
  template <class F>
  std::optional<Window> find_in_tree(F matches, Window from = 0) {
    Window parent = 0, root_return = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (XQueryTree(dpy_, from != 0 ? from : root(), &root_return, &parent, &children, &count) == 0) {
      return std::nullopt;
    }
    for (unsigned i = 0; i < count && !found; ++i) {
      if (matches(children[i])) {
        found = children[i];
      } else {
        found = find_in_tree(matches, children[i]);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The window whose WM_CLASS name is `name`, framed or not.
  std::optional<Window> find(const std::string& name) {
    return find_in_tree([&](Window w) {
      XClassHint hint{};
      if (XGetClassHint(dpy_, w, &hint) == 0) return false;
      const bool named = hint.res_name != nullptr && name == hint.res_name;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      return named;
    });
  }

  // The top-level window titled `title` once it shows.
  std::optional<Window> find_viewable_titled(const std::string& title) {
    return find_top_level([&](Window w) { return this->title(w) == title && viewable(w); });
  }

  // What `w` shows on the screen: itself, or the window manager's frame
  // that holds it (its ancestor that is a child of the root).
  Window frame_of(Window w) {
    for (;;) {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(dpy_, w, &root_return, &parent, &children, &count) == 0) return w;
      if (children != nullptr) XFree(children);
      if (parent == root_return || parent == 0) return w;
      w = parent;
    }
  }

  // Where `w`'s top-left corner lies on the root.
  XPoint root_position(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, root(), 0, 0, &x, &y, &child);
    return XPoint{static_cast<short>(x), static_cast<short>(y)};
  }

  // The frame a window manager put (or would put) around `w`, as it tells.
  std::optional<FrameExtents> frame_extents(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<FrameExtents> value;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      const auto* v = reinterpret_cast<const long*>(data);
      if (count == 4 && format == 32) value = FrameExtents{v[0], v[1], v[2], v[3]};
      XFree(data);
    }
    return value;
  }

  // Asks the window manager for the frame it would put around `w`;
  // frame_extents() holds the answer once the manager answered.
  void request_frame_extents(Window w) {
    send_client_message(root(), w, "_NET_REQUEST_FRAME_EXTENTS", {}, SubstructureRedirectMask | SubstructureNotifyMask);
  }

  // A format-32 client message of `type` about `about`, sent to `to` for
  // the clients that selected `mask` there (the window's owner for none).
  void send_client_message(Window to, Window about, const char* type, std::initializer_list<long> data,
                           long mask = NoEventMask) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = about;
    e.xclient.message_type = XInternAtom(dpy_, type, False);
    e.xclient.format = 32;
    std::copy(data.begin(), data.end(), e.xclient.data.l);
    XSendEvent(dpy_, to, False, mask, &e);
    XFlush(dpy_);
  }

  // The window a running window manager names on the root (and on itself).
  std::optional<Window> supporting_wm_check() {
    const auto on_root = window_property(root(), "_NET_SUPPORTING_WM_CHECK");
    if (!on_root) return std::nullopt;
    // A window that is already gone reads as no property, not as an error.
    XWindowAttributes a{};
    const auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool exists = XGetWindowAttributes(dpy_, *on_root, &a) != 0;
    const auto on_itself = exists ? window_property(*on_root, "_NET_SUPPORTING_WM_CHECK") : std::nullopt;
    XSync(dpy_, False);
    XSetErrorHandler(old);
    if (on_itself != on_root) return std::nullopt;
    return on_root;
  }

  std::optional<Window> window_property(Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Window> value;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      if (count == 1 && format == 32) value = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return value;
  }

  // A text property as its bytes (STRING or UTF8_STRING); none when unset.
  std::optional<std::string> text_property(Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> value;
    if (XGetWindowProperty(dpy_, w, property, 0, 1 << 16, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (format == 8) value = std::string(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return value;
  }

  XWindowAttributes attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return a;
  }
  bool viewable(Window w) { return attributes(w).map_state == IsViewable; }

  std::optional<long> cardinal(Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> value;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      if (count == 1) value = *reinterpret_cast<long*>(data);
      XFree(data);
    }
    return value;
  }

  // The sides of the images in the window's _NET_WM_ICON, in its order; a
  // listing that runs past the property's end, or an image that is not
  // square, ends it with -1.
  std::vector<long> icon_sizes(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> sides;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_ICON", False), 0, 1 << 22, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return sides;
    }
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at < count;) {
      if (at + 2 > count || values[at] != values[at + 1] || at + 2 + values[at] * values[at] > count) {
        sides.push_back(-1);
        break;
      }
      sides.push_back(static_cast<long>(values[at]));
      at += 2 + values[at] * values[at];
    }
    XFree(data);
    return sides;
  }

  std::string class_of(Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(dpy_, w, &hint) != 0) {
      out = std::string(hint.res_name) + "/" + hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return out;
  }

  std::string title(Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(dpy_, w, &name) != 0 && name != nullptr) {
      out = name;
      XFree(name);
    }
    return out;
  }

  // The close box, as a window manager sends it.
  void ask_to_close(Window w) {
    send_client_message(w, w, "WM_PROTOCOLS",
                        {static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False)), CurrentTime});
  }

  void click(Window w, int x, int y) {
    for (int type : {MotionNotify, ButtonPress, ButtonRelease}) {
      XEvent e{};
      if (type == MotionNotify) {
        e.xmotion.type = MotionNotify;
        e.xmotion.window = w;
        e.xmotion.x = x;
        e.xmotion.y = y;
        XSendEvent(dpy_, w, False, PointerMotionMask, &e);
      } else {
        e.xbutton.type = type;
        e.xbutton.window = w;
        e.xbutton.x = x;
        e.xbutton.y = y;
        e.xbutton.button = Button1;
        XSendEvent(dpy_, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
      }
    }
    XFlush(dpy_);
  }

  void key(Window w, KeySym sym, unsigned state) {
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.window = w;
    e.xkey.keycode = XKeysymToKeycode(dpy_, sym);
    e.xkey.state = state;
    XSendEvent(dpy_, w, False, KeyPressMask, &e);
    XFlush(dpy_);
  }

  // The CLIPBOARD's text as UTF8_STRING; none when no owner answers.
  std::optional<std::string> clipboard() {
    Window me = XCreateSimpleWindow(dpy_, root(), 0, 0, 1, 1, 0, 0, 0);
    const Atom clip = XInternAtom(dpy_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    const Atom prop = XInternAtom(dpy_, "ORBEL_TEST_CLIP", False);
    XConvertSelection(dpy_, clip, utf8, prop, me, CurrentTime);
    XFlush(dpy_);
    std::optional<std::string> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      XEvent e;
      if (XCheckTypedWindowEvent(dpy_, me, SelectionNotify, &e)) {
        if (e.xselection.property != None) {
          Atom type = 0;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(dpy_, me, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                             &data);
          if (data != nullptr) {
            out = std::string(reinterpret_cast<char*>(data), count);
            XFree(data);
          }
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XDestroyWindow(dpy_, me);
    return out;
  }

  // One pixel of the screen, 0xRRGGBB.
  std::uint32_t pixel(int x, int y) {
    XImage* image = XGetImage(dpy_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<std::uint32_t>(p & 0xFFFFFF);
  }

  // Replaces the server's monitors with `areas` (x, y, width, height; the
  // first is the primary), as a desktop with several screens reports them.
  // The first takes the server's outputs, which ends the monitor that the
  // server made for them (that one cannot be deleted).
  bool set_monitors(const std::vector<XRectangle>& areas) {
    int count = 0;
    XRRMonitorInfo* old = XRRGetMonitors(dpy_, root(), False, &count);
    if (old == nullptr) return false;
    std::vector<RROutput> outputs;
    for (int i = 0; i < count; ++i) outputs.insert(outputs.end(), old[i].outputs, old[i].outputs + old[i].noutput);
    XRRFreeMonitors(old);
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const int given = i == 0 ? static_cast<int>(outputs.size()) : 0;
      XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, given);
      m->name = XInternAtom(dpy_, ("ORBEL-TEST-" + std::to_string(i)).c_str(), False);
      m->primary = i == 0;
      m->x = areas[i].x;
      m->y = areas[i].y;
      m->width = areas[i].width;
      m->height = areas[i].height;
      m->mwidth = areas[i].width / 4;
      m->mheight = areas[i].height / 4;
      for (int k = 0; k < given; ++k) m->outputs[k] = outputs[static_cast<std::size_t>(k)];
      XRRSetMonitor(dpy_, root(), m);
      XRRFreeMonitors(m);
    }
    XRRMonitorInfo* now = XRRGetMonitors(dpy_, root(), True, &count);
    if (now != nullptr) XRRFreeMonitors(now);
    return now != nullptr && count == static_cast<int>(areas.size());
  }

  void move_pointer(int x, int y) {
    XWarpPointer(dpy_, None, root(), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

  void set_resources(const std::string& text) {
    XChangeProperty(dpy_, root(), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
};

// The server's time now: the time of a zero-length change to a property of
// `w`, a window of the client's own that reports its property changes.
inline Time server_time(XClient& client, Window w) {
  Display* dpy = client.dpy();
  const Atom stamp = XInternAtom(dpy, "ORBEL_TEST_TIME", False);
  XChangeProperty(dpy, w, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  // The change's event comes before the answer that ends the sync.
  XSync(dpy, False);
  XEvent e;
  while (XCheckTypedWindowEvent(dpy, w, PropertyNotify, &e)) {
    if (e.xproperty.atom == stamp) return e.xproperty.time;
  }
  return CurrentTime;
}

inline std::optional<Window> active_window(XClient& client) {
  return client.window_property(client.root(), "_NET_ACTIVE_WINDOW");
}

// Another window of the user's, covering the screen and reporting its own
// property changes; mapped. Covering matters: a window manager only marks a
// window that did not come forward when the user can't see it.
inline Window map_user_window(XClient& client) {
  Display* dpy = client.dpy();
  const Window other = XCreateSimpleWindow(dpy, client.root(), 0, 0, DisplayWidth(dpy, DefaultScreen(dpy)),
                                           DisplayHeight(dpy, DefaultScreen(dpy)), 0, 0, 0);
  XSelectInput(dpy, other, PropertyChangeMask);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(dpy, other, &hints);
  XMapWindow(dpy, other);
  XFlush(dpy);
  return other;
}

// The user works in `other` now, as a click in it would tell the window
// manager: its user time and a request to come forward; returns the time
// of that work. The caller waits for `other` to be active.
inline Time work_in(XClient& client, Window other) {
  Display* dpy = client.dpy();
  const Time now = server_time(client, other);
  const long stamp = static_cast<long>(now);
  XChangeProperty(dpy, other, XInternAtom(dpy, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&stamp), 1);
  client.send_client_message(client.root(), other, "_NET_ACTIVE_WINDOW", {1, stamp},
                             SubstructureRedirectMask | SubstructureNotifyMask);
  return now;
}

// The window manager marks a window that did not come forward for the user.
inline bool demands_attention(XClient& client, Window w) {
  Display* dpy = client.dpy();
  const Atom wanted = XInternAtom(dpy, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    found = std::find(atoms, atoms + count, wanted) != atoms + count;
    XFree(data);
  }
  return found;
}

// The startup-notification messages broadcast on the root so far (the
// client selects PropertyChangeMask on the root to receive them), each put
// together from its pieces.
inline std::vector<std::string> startup_messages(XClient& client, std::map<Window, std::string>& partial) {
  Display* dpy = client.dpy();
  const Atom begin = XInternAtom(dpy, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(dpy, "_NET_STARTUP_INFO", False);
  std::vector<std::string> out;
  XEvent e;
  while (XCheckTypedEvent(dpy, ClientMessage, &e)) {
    const Atom type = e.xclient.message_type;
    if ((type != begin && type != more) || e.xclient.format != 8) continue;
    std::string& text = partial[e.xclient.window];
    if (type == begin) text.clear();
    const std::string_view piece(e.xclient.data.b, sizeof e.xclient.data.b);
    const std::size_t end = piece.find('\0');
    text.append(piece.substr(0, end));
    if (end != std::string_view::npos) out.push_back(std::exchange(text, {}));
  }
  return out;
}

}  // namespace orbel::testing
