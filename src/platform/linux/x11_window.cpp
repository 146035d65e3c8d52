// The launcher window over Xlib: one connection, owned by the thread that
// opened it, a Cairo image as the back buffer, and one poll over the
// connection, a wake eventfd and the caller's extra descriptors. The
// clipboard and the conversation with the window manager have files of
// their own.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/eintr.hpp"
#include "platform/handle.hpp"
#include "platform/linux/draw_cairo.hpp"
#include "platform/linux/window_place.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_wm_conversation.hpp"
#include "platform/linux/x11_identity.hpp"
#include "platform/window.hpp"

namespace orbel::platform {
namespace {

constexpr int kBaseDpi = 96;

// Lets another thread end the window's poll: wake() makes the descriptor readable and drain()
// makes it quiet again. Several wakes before one drain count as a single wake.
class EventFdWaker final : public WindowWaker {
 public:
  explicit EventFdWaker(OwnedHandle fd) : fd_(std::move(fd)) {}
  void wake() override {
    // An eventfd takes writes of exactly eight bytes and adds the number to its counter.
    const std::uint64_t one = 1;
    // A full counter already means "woken"; nothing else can fail here.
    (void)retry_on_eintr([&] { return ::write(fd_.get(), &one, sizeof one); });
  }
  // One read returns the whole counter and resets it to zero. The descriptor is opened
  // non-blocking, so draining without a pending wake returns at once.
  void drain() const {
    std::uint64_t value = 0;
    (void)retry_on_eintr([&] { return ::read(fd_.get(), &value, sizeof value); });
  }
  NativeHandle fd() const { return fd_.get(); }

 private:
  OwnedHandle fd_;
};

// Xlib reports protocol errors through one process-wide handler; the window
// that is open hands them on.
std::mutex g_report_mutex;
// Called with g_report_mutex held, so the callback must not open or destroy a window: both take
// the same mutex.
std::function<void(const std::string&)> g_report;

// Xlib's default handler ends the process on a protocol error. Returning from this one lets the
// program go on after the failed request.
int on_x_error(Display* dpy, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(dpy, event->error_code, text, sizeof text);
  std::lock_guard lock(g_report_mutex);
  if (g_report) {
    g_report("ui: X error " + std::to_string(event->error_code) + " (" + text + ") on request " +
             std::to_string(event->request_code) + "." + std::to_string(event->minor_code));
  }
  return 0;
}

// Replaces Xlib's default, which exits. Once this returns, Xlib calls the exit handler that
// create() installed for the connection, and that one sets lost_.
int on_io_error(Display*) { return 0; }

// Reads the desktop's text scaling from the X resources. A missing or unreadable value gives 96, a
// fraction is rounded (119.6 becomes 120), and a value below 96 is raised to it, so the window is
// never scaled down.
int read_xft_dpi(Display* dpy) {
  const char* resources = XResourceManagerString(dpy);
  if (resources == nullptr) return kBaseDpi;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (db == nullptr) return kBaseDpi;
  char* type = nullptr;
  XrmValue value{};
  int dpi = kBaseDpi;
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
    // The string belongs to the database, so it is parsed before the database is destroyed.
    const double parsed = std::strtod(value.addr, nullptr);
    if (parsed > 0 && parsed < 10000) dpi = static_cast<int>(parsed + 0.5);
  }
  XrmDestroyDatabase(db);
  return dpi < kBaseDpi ? kBaseDpi : dpi;
}

// The desktop's work area, when the window manager publishes one.
std::optional<ScreenRect> work_area(Display* dpy, int screen) {
  std::optional<ScreenRect> area;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom workarea = XInternAtom(dpy, "_NET_WORKAREA", False);
  // The property holds four numbers for each virtual desktop; reading four takes the first
  // desktop's x, y, width and height.
  if (XGetWindowProperty(dpy, RootWindow(dpy, screen), workarea, 0, 4, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count >= 4) {
      // Xlib returns format 32 items as long, whatever the size of long, so the data must not be
      // read as 32-bit integers.
      const auto* v = reinterpret_cast<const long*>(data);
      if (v[2] > 0 && v[3] > 0) area = ScreenRect{v[0], v[1], v[2], v[3]};
    }
    XFree(data);
  }
  return area;
}

// The monitors as the RandR extension reports them; none when the server
// lacks it.
std::vector<Monitor> monitors(Display* dpy, int screen) {
  std::vector<Monitor> out;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // The monitor list was added in RandR 1.5, so an older server is treated like one without the
  // extension.
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return out;
  }
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(dpy, RootWindow(dpy, screen), True, &count);
  if (info == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    out.push_back(Monitor{ScreenRect{info[i].x, info[i].y, info[i].width, info[i].height}, info[i].primary != 0});
  }
  XRRFreeMonitors(info);
  return out;
}

std::optional<ScreenPoint> pointer(Display* dpy, int screen) {
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  // False when the pointer is on another screen of the display.
  if (!XQueryPointer(dpy, RootWindow(dpy, screen), &root, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
  return ScreenPoint{x, y};
}

// Must stay at one address once create() has run: Xlib's exit handler holds `this`, and clipboard_
// holds a reference to lost_. create() has to succeed before any other method is used, as it fills
// clipboard_, wm_ and the surfaces.
class X11Window final : public AppWindow {
 public:
  X11Window(Display* dpy, std::shared_ptr<EventFdWaker> waker) : dpy_(dpy), waker_(std::move(waker)) {}

  ~X11Window() override {
    // The Xlib surface draws through the display connection, so it goes before the connection is
    // closed.
    if (front_ != nullptr) cairo_surface_destroy(front_);
    if (cursor_ != 0 && !lost_) XFreeCursor(dpy_, cursor_);
    if (back_ != nullptr) cairo_surface_destroy(back_);
    {
      std::lock_guard lock(g_report_mutex);
      // Errors raised while the window is being destroyed are no longer reported, since the
      // callback's owner may be going away as well.
      g_report = nullptr;
    }
    if (!lost_) {
      if (window_ != 0) XDestroyWindow(dpy_, window_);
      XCloseDisplay(dpy_);
    }
  }

  // Builds the window unmapped, with the properties a window manager reads at the first map
  // already in place. On failure it returns early and leaves the clean-up to the destructor, which
  // skips whatever is still null or zero.
  std::optional<Error> create(const WindowSpec& spec) {
    // Comes first, so that a connection lost during the set-up below ends in an error return and
    // not in the end of the process.
    XSetIOErrorExitHandler(dpy_, &X11Window::on_connection_lost, this);
    screen_ = DefaultScreen(dpy_);
    dpi_ = read_xft_dpi(dpy_);
    // Sizes are given at 96 dpi and turned into pixels once: 800 at 144 dpi becomes 1200.
    width_ = spec.width_dip * dpi_ / kBaseDpi;
    height_ = spec.height_dip * dpi_ / kBaseDpi;
    const ScreenRect area =
        placement_area(monitors(dpy_, screen_), pointer(dpy_, screen_), work_area(dpy_, screen_),
                       ScreenRect{0, 0, DisplayWidth(dpy_, screen_), DisplayHeight(dpy_, screen_)});
    const ScreenPoint corner = centred_in(area, width_, height_);

    XSetWindowAttributes attributes{};
    // Until a frame is copied in, the server fills the window with the
    // view's own background, not with black.
    background_ = argb_from_rgba(Color{spec.background.r, spec.background.g, spec.background.b, 1.0f});
    attributes.background_pixel = pixel_of(background_);
    // translate() depends on this mask: StructureNotify brings the map and unmap events behind
    // mapped_, and Exposure brings the repaints. Key releases are not selected.
    attributes.event_mask = ExposureMask | StructureNotifyMask | PointerMotionMask | LeaveWindowMask |
                            EnterWindowMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | FocusChangeMask |
                            PropertyChangeMask;
    cursor_ = XCreateFontCursor(dpy_, XC_left_ptr);
    attributes.cursor = cursor_;
    window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen_), static_cast<int>(corner.x), static_cast<int>(corner.y),
                            static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWCursor, &attributes);
    // XCreateWindow only queues a request and picks the id on this side. The round trip sends it
    // and brings lost_ up to date before the test.
    XSync(dpy_, False);
    if (window_ == 0 || lost_) return Error{"XCreateWindow failed", 0};

    // Interned before the properties below are written, because set_utf8_property() uses
    // atoms_.utf8 as their type.
    atoms_.protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    atoms_.delete_window = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    atoms_.ping = XInternAtom(dpy_, "_NET_WM_PING", False);
    atoms_.utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    atoms_.startup_id = XInternAtom(dpy_, "_NET_STARTUP_ID", False);
    clipboard_.emplace(dpy_, window_, lost_);
    wm_.emplace(dpy_, window_, screen_, lost_);

    // With WM_DELETE_WINDOW listed, closing arrives as a message the program can act on, where the
    // window manager would otherwise cut the connection. _NET_WM_PING lets it check that the event
    // loop still answers.
    Atom protocols[] = {atoms_.delete_window, atoms_.ping};
    XSetWMProtocols(dpy_, window_, protocols, 2);

    XStoreName(dpy_, window_, spec.title.c_str());
    set_utf8_property("_NET_WM_NAME", spec.title);
    set_utf8_property("_GTK_THEME_VARIANT", "dark");

    XClassHint class_hint{};
    // The hint wants writable char pointers, hence local copies; they only have to last until
    // XSetClassHint has written the property.
    std::string name = spec.class_name;
    std::string group = spec.group_name;
    class_hint.res_name = name.data();
    class_hint.res_class = group.data();
    XSetClassHint(dpy_, window_, &class_hint);

    wm_->set_fixed_size(corner, width_, height_);

    set_window_identity(dpy_, window_, spec.icon);
    if (!spec.root_property.empty()) {
      // Widened to long because Xlib reads a long for each format 32 item; the address of a 32-bit
      // number would make it read too far.
      const long id = static_cast<long>(spec.root_id);
      XChangeProperty(dpy_, window_, XInternAtom(dpy_, spec.root_property.c_str(), False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
    }
    const Atom normal = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&normal), 1);

    // The frame is centred, not the client: the window manager puts the
    // frame's top-left corner where the window was asked to be.
    if (const auto frame = wm_->ask_frame_extents()) {
      // With a client of 800 by 600 and a frame of 2 left, 2 right, 30 top and 2 bottom, the size
      // centred is 804 by 632. The size hints are then set again so that they name the same corner
      // as the move.
      const ScreenPoint outer =
          centred_in(area, width_ + frame->left + frame->right, height_ + frame->top + frame->bottom);
      XMoveWindow(dpy_, window_, static_cast<int>(outer.x), static_cast<int>(outer.y));
      wm_->set_fixed_size(outer, width_, height_);
    }

    back_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
    front_ = cairo_xlib_surface_create(dpy_, window_, DefaultVisual(dpy_, screen_), width_, height_);
    // Cairo returns an error surface and not null when creation fails, so the status has to be
    // asked.
    if (cairo_surface_status(back_) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_status(front_) != CAIRO_STATUS_SUCCESS) {
      return Error{"no drawing surface for the window", 0};
    }
    XSync(dpy_, False);
    if (lost_) return Error{"the display connection was lost", 0};
    return std::nullopt;
  }

  int dpi() const override { return dpi_; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  // Only sends requests: mapped_ changes later, when translate() sees the map or unmap event.
  // Properties and hints are written before the map request, because the window manager reads them
  // when it takes the window on.
  void show(WindowShow how, const ActivationCause& cause) override {
    if (lost_) return;
    switch (how) {
      case WindowShow::kHide:
        requested_ = how;
        // Withdrawing, unlike a plain unmap, also tells the window manager to let go of a window
        // that is already minimised.
        XWithdrawWindow(dpy_, window_, screen_);
        // A start whose window goes away before it came up is over too, and
        // no later map of the window answers it.
        end_startup();
        XDeleteProperty(dpy_, window_, atoms_.startup_id);
        break;
      case WindowShow::kShowNoActivate:
        requested_ = how;
        wm_->set_initial_state(NormalState);
        // A user time of zero asks the window manager not to give the window focus when it is
        // mapped.
        wm_->set_user_time(0);
        XMapWindow(dpy_, window_);
        break;
      case WindowShow::kShowActivate: {
        requested_ = how;
        // The window manager reads the id when it takes the window on; an
        // id left from an earlier show names a start that is over.
        if (!cause.startup_id.empty()) {
          set_utf8_property("_NET_STARTUP_ID", cause.startup_id);
        } else {
          XDeleteProperty(dpy_, window_, atoms_.startup_id);
        }
        wm_->set_initial_state(NormalState);
        const Time time = wm_->mark_user_time(cause, last_time_);
        XMapRaised(dpy_, window_);
        // Follows the map request, and matters for a window that is already up, where mapping
        // again changes nothing.
        wm_->ask_activation(time);
        if (!cause.startup_id.empty()) {
          startup_to_end_ = cause.startup_id;
          // A window already mapped gets no further MapNotify, so the start is ended here;
          // otherwise the MapNotify case in translate() does it.
          if (mapped_) end_startup();
        }
        break;
      }
      case WindowShow::kShowMinimisedNoActivate:
        requested_ = how;
        wm_->set_initial_state(IconicState);
        wm_->set_user_time(0);
        // A mapped window is asked to become an icon; a withdrawn one is mapped, and the initial
        // state set above takes it straight there.
        if (mapped_) {
          XIconifyWindow(dpy_, window_, screen_);
        } else {
          XMapWindow(dpy_, window_);
        }
        break;
    }
    XFlush(dpy_);
  }

  bool visible() const override { return mapped_; }
  // The server reports hiding and minimising alike as an unmap, so the last requested state tells
  // them apart. The time between a show request and its MapNotify counts as minimised too.
  bool minimised() const override { return !mapped_ && requested_ != WindowShow::kHide; }

  // Draws into the back buffer even while the window is unmapped, and returns what `draw` said
  // about needing another frame. Returns false without drawing once the connection is lost.
  bool paint(Color background, const std::function<bool(DrawSurface&)>& draw) override {
    if (lost_) return false;
    cairo_t* cr = cairo_create(back_);
    const std::uint32_t argb = argb_from_rgba(Color{background.r, background.g, background.b, 1.0f});
    // SOURCE overwrites the previous frame; OVER is restored afterwards so that the view's own
    // drawing blends.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    const double scale = static_cast<double>(dpi_) / kBaseDpi;
    // The view draws in 96-dpi units: at 144 dpi the scale is 1.5, and a length of 10 covers 15
    // pixels.
    cairo_scale(cr, scale, scale);
    bool animating = false;
    {
      CairoSurface frame(cr);
      animating = draw(frame);
    }  // drops the clips the frame left pushed
    cairo_destroy(cr);
    cairo_surface_flush(back_);
    drawn_ = true;
    // Keeps the server's fill in step with the view, so areas uncovered before the next copy show
    // the current colour. The comparison saves a colour lookup on the server for frames that leave
    // it unchanged.
    if (argb != background_) {
      background_ = argb;
      XSetWindowBackground(dpy_, window_, pixel_of(background_));
    }
    // A hidden window keeps the frame for its first Expose.
    if (mapped_) present();
    XFlush(dpy_);
    return animating;
  }

  bool set_clipboard(std::string text) override { return clipboard_->offer(std::move(text), last_time_); }

  void keep_clipboard() override {
    // Only the hand-over matters now: the input that arrives meanwhile is
    // dropped, as the process is about to end.
    WindowWait dropped;
    // Events still go through translate(), because it answers the clipboard manager's requests for
    // the text; without that the hand-over could not finish.
    clipboard_->keep(last_time_, [&](XEvent& event) { translate(event, dropped); });
  }

  std::shared_ptr<WindowWaker> waker() override { return waker_; }

  // Sleeps until an event, a wake, a ready descriptor or the timeout, then translates everything
  // queued. It may return with nothing to report, so callers must treat an empty result as normal.
  WindowWait wait(std::optional<std::chrono::milliseconds> timeout, std::span<const NativeHandle> also) override {
    WindowWait out;
    if (!lost_) XFlush(dpy_);
    // Polling is skipped when Xlib has already read events into its queue: the socket would look
    // idle and the poll could sleep on top of them.
    if (lost_ || XPending(dpy_) == 0) {
      std::vector<pollfd> fds;
      fds.push_back({waker_->fd(), POLLIN, 0});
      if (!lost_) fds.push_back({ConnectionNumber(dpy_), POLLIN, 0});
      for (NativeHandle handle : also) fds.push_back({handle, POLLIN, 0});
      // No timeout waits without limit, a negative one becomes zero, and a long one is capped at
      // 2^30 ms, about 12 days, to fit poll's int.
      const int ms = timeout ? static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(timeout->count(), 1 << 30)))
                             : -1;
      // A signal makes this return -1; nothing is then marked ready, and the caller gets control
      // back early.
      const int n = ::poll(fds.data(), fds.size(), ms);
      if (n > 0) {
        if (fds[0].revents != 0) waker_->drain();
        // Slot 0 is the waker and slot 1 the connection, which is left out once lost; the caller's
        // descriptors start after them.
        const std::size_t first_also = lost_ ? 1 : 2;
        for (std::size_t i = first_also; i < fds.size(); ++i) {
          // Any flag counts, as poll also reports hang-ups and errors nobody asked for, and the
          // caller has to see those.
          if (fds[i].revents != 0) out.ready.push_back(fds[i].fd);
        }
      }
    } else {
      // The caller's descriptors are not checked on this path. poll reports a state and not a
      // change, so one that is ready now and stays so is found by a later wait that polls.
      waker_->drain();
    }
    while (!lost_ && XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      translate(event, out);
    }
    out.lost = lost_;
    return out;
  }

 private:
  // Static because Xlib takes a plain function; the object comes back through the pointer given in
  // create().
  static void on_connection_lost(Display*, void* self) { static_cast<X11Window*>(self)->lost_ = true; }

  // Copies the back buffer to the window, once a frame is in it.
  void present() {
    if (!drawn_) return;
    cairo_t* out = cairo_create(front_);
    cairo_set_operator(out, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(out, back_, 0, 0);
    cairo_paint(out);
    cairo_destroy(out);
    cairo_surface_flush(front_);
  }

  // The server's pixel for an opaque colour on the window's visual.
  unsigned long pixel_of(std::uint32_t argb) {
    XColor wanted{};
    // Multiplying by 0x101 repeats the byte to fill 16 bits, so 0xFF becomes 0xFFFF and 0x80
    // becomes 0x8080. The alpha byte is ignored.
    wanted.red = static_cast<unsigned short>(((argb >> 16) & 0xFF) * 0x101);
    wanted.green = static_cast<unsigned short>(((argb >> 8) & 0xFF) * 0x101);
    wanted.blue = static_cast<unsigned short>((argb & 0xFF) * 0x101);
    wanted.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(dpy_, DefaultColormap(dpy_, screen_), &wanted) == 0) return BlackPixel(dpy_, screen_);
    return wanted.pixel;
  }

  void set_utf8_property(const char* name, const std::string& value) {
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, name, False), atoms_.utf8 ? atoms_.utf8 : XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
  }

  // Tells the desktop that the start the window answered is over, once.
  void end_startup() {
    if (startup_to_end_.empty()) return;
    // The exchange empties the field while handing the id over, so a second call from show() or a
    // later MapNotify does nothing.
    wm_->end_startup(std::exchange(startup_to_end_, {}));
  }

  void note_time(Time time) {
    // CurrentTime is zero and not a real moment; keeping it out preserves the last true input time
    // for clipboard and activation requests.
    if (time != CurrentTime) last_time_ = time;
  }

  static WindowKey key_of(KeySym sym) {
    switch (sym) {
      case XK_Tab:
      case XK_ISO_Left_Tab:
      case XK_KP_Tab:
        return WindowKey::kTab;
      case XK_Return:
      case XK_KP_Enter:
        return WindowKey::kEnter;
      case XK_Escape:
        return WindowKey::kEscape;
      case XK_space:
      case XK_KP_Space:
        return WindowKey::kSpace;
      case XK_c:
      case XK_C:
        return WindowKey::kLetterC;
      default:
        return WindowKey::kOther;
    }
  }

  // Input is only recorded in `out`, but clipboard requests, pings, map state and the end of a
  // startup are dealt with right here. Events must therefore pass through even when the caller
  // discards `out`.
  void translate(XEvent& event, WindowWait& out) {
    using Kind = WindowEvent::Kind;
    switch (event.type) {
      case MotionNotify:
        note_time(event.xmotion.time);
        out.events.push_back({Kind::kPointerMove, event.xmotion.x, event.xmotion.y});
        break;
      case EnterNotify:
        note_time(event.xcrossing.time);
        // Entering counts as a move, so the view knows the pointer's position before it moves
        // again.
        out.events.push_back({Kind::kPointerMove, event.xcrossing.x, event.xcrossing.y});
        break;
      case LeaveNotify:
        note_time(event.xcrossing.time);
        // Other modes come from a grab starting or ending, when the pointer has not really left.
        if (event.xcrossing.mode == NotifyNormal) out.events.push_back({Kind::kPointerLeave});
        break;
      case ButtonPress:
        note_time(event.xbutton.time);
        if (event.xbutton.button == Button1) {
          WindowEvent down{Kind::kButtonDown, event.xbutton.x, event.xbutton.y};
          // Server times are 32-bit milliseconds that wrap after about 49.7 days, so the cast
          // loses nothing.
          down.time = static_cast<std::uint32_t>(event.xbutton.time);
          out.events.push_back(down);
        } else if (event.xbutton.button == Button4 || event.xbutton.button == Button5) {
          // X reports a wheel as buttons 4 (up) and 5 (down), one press for each notch; their
          // releases are ignored below.
          WindowEvent wheel{Kind::kWheel, event.xbutton.x, event.xbutton.y};
          wheel.wheel_notches = event.xbutton.button == Button4 ? 1 : -1;
          out.events.push_back(wheel);
        }
        break;
      case ButtonRelease:
        note_time(event.xbutton.time);
        if (event.xbutton.button == Button1) {
          out.events.push_back({Kind::kButtonUp, event.xbutton.x, event.xbutton.y});
        }
        break;
      case KeyPress: {
        note_time(event.xkey.time);
        WindowEvent key{Kind::kKey, event.xkey.x, event.xkey.y};
        // Index 0 is the key's symbol without modifiers, so C, Shift+C and Ctrl+C all give
        // kLetterC and differ only in the flags.
        key.key = key_of(XLookupKeysym(&event.xkey, 0));
        key.shift = (event.xkey.state & ShiftMask) != 0;
        key.ctrl = (event.xkey.state & ControlMask) != 0;
        key.time = static_cast<std::uint32_t>(event.xkey.time);
        out.events.push_back(key);
        break;
      }
      case ClientMessage:
        if (event.xclient.message_type == atoms_.protocols && event.xclient.format == 32) {
          const Atom what = static_cast<Atom>(event.xclient.data.l[0]);
          if (what == atoms_.delete_window) {
            out.events.push_back({Kind::kCloseAsked});
          } else if (what == atoms_.ping) {
            // The ping is answered by sending the same event to the root window with only its
            // window field changed; the window manager recognises it by the data left untouched.
            event.xclient.window = RootWindow(dpy_, screen_);
            XSendEvent(dpy_, event.xclient.window, False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
          }
        }
        break;
      case Expose:
        // The frame drawn before the window was shown goes up at once; the
        // loop repaints after.
        if (event.xexpose.count == 0) {
          present();
          out.exposed = true;
        }
        break;
      case MapNotify:
        mapped_ = true;
        out.exposed = true;
        end_startup();
        break;
      case UnmapNotify:
        mapped_ = false;
        break;
      case SelectionRequest:
        clipboard_->answer(event.xselectionrequest);
        break;
      case SelectionClear:
        clipboard_->cleared(event.xselectionclear);
        break;
      default:
        break;
    }
  }

  struct Atoms {
    Atom protocols = 0, delete_window = 0, ping = 0, utf8 = 0, startup_id = 0;
  };

  Display* dpy_;
  // Shared with whoever called waker(), so the eventfd stays open for a late wake() after the
  // window is gone.
  std::shared_ptr<EventFdWaker> waker_;
  Window window_ = 0;
  int screen_ = 0;
  int dpi_ = kBaseDpi;
  int width_ = 0;
  int height_ = 0;
  Atoms atoms_;
  bool mapped_ = false;
  WindowShow requested_ = WindowShow::kHide;
  // Time of the latest input event, for requests the server or window manager orders by time;
  // CurrentTime until the first one.
  Time last_time_ = CurrentTime;
  std::optional<X11Clipboard> clipboard_;
  std::optional<WmConversation> wm_;
  // The startup id of the start that the window, once up, answers.
  std::string startup_to_end_;
  Cursor cursor_ = 0;
  std::uint32_t background_ = 0;  // 0xAARRGGBB
  bool drawn_ = false;
  cairo_surface_t* back_ = nullptr;
  cairo_surface_t* front_ = nullptr;
  // Set once by Xlib's exit handler and never cleared. After that the display must not be used,
  // not even to close it.
  bool lost_ = false;
};

}  // namespace

std::expected<std::unique_ptr<AppWindow>, WindowOpenFailure> open_app_window(const WindowSpec& spec) {
  // Non-blocking because wait() drains the waker even when nobody woke it; a blocking read would
  // hang there.
  OwnedHandle wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd) return std::unexpected(WindowOpenFailure{false, Error{"eventfd failed", errno}});
  auto waker = std::make_shared<EventFdWaker>(std::move(wake_fd));

  // Both Xlib handlers are process-wide. This one is set before connecting, so a failure while the
  // connection opens does not reach the default handler.
  XSetIOErrorHandler(on_io_error);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    const char* name = XDisplayName(nullptr);
    std::string why = (name == nullptr || *name == '\0') ? std::string("DISPLAY is not set")
                                                          : "cannot open display \"" + std::string(name) + "\"";
    return std::unexpected(WindowOpenFailure{true, Error{std::move(why), 0}});
  }
  // The connection's descriptor must not reach the engine or any other child.
  ::fcntl(ConnectionNumber(dpy), F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard lock(g_report_mutex);
    // Set before create(), so that errors from the window's first requests are reported as well.
    g_report = spec.report;
  }
  XSetErrorHandler(on_x_error);

  // The window owns the connection from here on; if create() fails, returning destroys it, which
  // also clears the report callback.
  auto window = std::make_unique<X11Window>(dpy, std::move(waker));
  if (auto failed = window->create(spec)) return std::unexpected(WindowOpenFailure{false, *failed});
  return window;
}

}  // namespace orbel::platform
