// The hold process's window: an override-redirect ARGB window that takes no
// input, drawn once with Cairo and kept until one of its ends. The hold
// process is single-threaded, so it may own Xlib's error handler.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "base/eintr.hpp"
#include "platform/hold_window.hpp"
#include "platform/linux/draw_cairo.hpp"
#include "platform/linux/x11_identity.hpp"

namespace orbel::platform {
namespace {

constexpr double kCornerRadius = 10;
constexpr double kMarkSize = 34;
constexpr double kMarkGap = 12;
constexpr double kLabelLine = 18;
constexpr double kLabelBox = 36;
constexpr float kLabelSize = 13;
constexpr std::uint32_t kLabelFont = 3;  // text 600
constexpr std::uint32_t kLabelOnDark = 0xFFF5F5F7;
constexpr std::uint32_t kLabelOnLight = 0xFF1D1D1F;
constexpr int kMinSide = 64;
constexpr int kMaxSide = 16384;
constexpr const char* kTitle = "Updating Orbel";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct SurfaceCloser {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceCloser>;

// The application's windows may be gone by the time the cover is stacked
// against them; those errors are expected.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

bool window_exists(Display* dpy, Window w) {
  XWindowAttributes attributes;
  return w != 0 && XGetWindowAttributes(dpy, w, &attributes) != 0;
}

// The window's ancestor that is a child of the root (its frame under a
// window manager): siblings are stacked against that.
Window top_level_of(Display* dpy, Window w) {
  for (;;) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

// Only an absolute path is read, and only as PNG.
SurfacePtr load_hold_image(const std::filesystem::path& path) {
  if (path.empty() || !path.is_absolute()) return nullptr;
  SurfacePtr image(cairo_image_surface_create_from_png(path.c_str()));
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return image;
}

Color color_of(std::uint32_t argb) {
  return Color{static_cast<float>((argb >> 16) & 0xFF) / 255.0f, static_cast<float>((argb >> 8) & 0xFF) / 255.0f,
              static_cast<float>(argb & 0xFF) / 255.0f, static_cast<float>(argb >> 24) / 255.0f};
}

// Draws `image` stretched over (x, y, w, h).
void paint_stretched(cairo_t* cr, cairo_surface_t* image, double x, double y, double w, double h) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / cairo_image_surface_get_width(image), h / cairo_image_surface_get_height(image));
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Paints the cover into `target` (premultiplied ARGB of the window's size);
// false without a screenshot.
bool paint_cover(cairo_surface_t* target, const HoldCover& cover) {
  SurfacePtr shot = load_hold_image(cover.image);
  if (!shot) return false;
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(target), &cairo_destroy);
  cairo_t* cr = context.get();
  const double w = cover.width, h = cover.height, s = cover.scale;
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  if (!cover.square) {
    rounded_rect_path(cr, 0, 0, w, h, kCornerRadius * s);
    cairo_clip(cr);
  }
  paint_stretched(cr, shot.get(), 0, 0, w, h);

  double label_top = (h - kLabelLine * s) / 2;
  if (SurfacePtr mark = load_hold_image(cover.mark)) {
    const double size = kMarkSize * s;
    const double block_top = (h - (size + kMarkGap * s + kLabelLine * s)) / 2;
    paint_stretched(cr, mark.get(), (w - size) / 2, block_top, size, size);
    label_top = block_top + size + kMarkGap * s;
  }

  CairoSurface label(cr);
  const FontStyle style{kLabelFont, kLabelSize * static_cast<float>(s), 0};
  const FontMetrics metrics = label.font_metrics(style);
  const float width = label.measure_text(style, cover.label);
  const double box = kLabelBox * s;
  const double baseline = label_top + (box - (metrics.ascent + metrics.descent)) / 2 + metrics.ascent;
  label.draw_text(style, static_cast<float>((w - width) / 2), static_cast<float>(baseline),
                  color_of(cover.dark ? kLabelOnDark : kLabelOnLight), cover.label);
  label.end_paint();
  cairo_surface_flush(target);
  return true;
}

struct InputState {
  int x = 0, y = 0;
  unsigned int buttons = 0;
  std::array<char, 32> keys{};
};

InputState read_input(Display* dpy) {
  InputState state;
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &state.x, &state.y, &wx, &wy, &state.buttons);
  XQueryKeymap(dpy, state.keys.data());
  return state;
}

std::uint32_t active_window_pid(Display* dpy) {
  auto property = [dpy](Window w, const char* name, Atom type) -> unsigned long {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      value = *reinterpret_cast<const unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return value;
  };
  const unsigned long active = property(DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active == 0 ? 0 : static_cast<std::uint32_t>(property(active, "_NET_WM_PID", XA_CARDINAL));
}

// The X resources of one shown cover, freed in order with the connection.
struct CoverWindow {
  Display* dpy = nullptr;
  Window window = 0;
  Colormap colormap = 0;
  GC gc = nullptr;
  XImage* frame = nullptr;

  ~CoverWindow() {
    if (frame != nullptr) {
      frame->data = nullptr;  // the pixels belong to the Cairo surface
      XDestroyImage(frame);
    }
    if (gc != nullptr) XFreeGC(dpy, gc);
    if (window != 0) XDestroyWindow(dpy, window);
    if (colormap != 0) XFreeColormap(dpy, colormap);
    XSync(dpy, False);
  }
  void put() const {
    XPutImage(dpy, window, gc, frame, 0, 0, 0, 0, static_cast<unsigned>(frame->width),
              static_cast<unsigned>(frame->height));
  }
};

}  // namespace

namespace {

// The cover's window at its place, override-redirect, taking no input, with
// the painted `image` as its frame; nothing when the server refuses any part.
bool create_cover_window(CoverWindow& shown, const HoldCover& cover, const XVisualInfo& visual,
                         cairo_surface_t* image) {
  Display* d = shown.dpy;
  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.colormap = shown.colormap = XCreateColormap(d, root, visual.visual, AllocNone);
  attributes.border_pixel = 0;
  attributes.background_pixel = 0;
  attributes.event_mask = ExposureMask;
  shown.window = XCreateWindow(d, root, cover.x, cover.y, static_cast<unsigned>(cover.width),
                               static_cast<unsigned>(cover.height), 0, 32, InputOutput, visual.visual,
                               CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);
  if (shown.window == 0) return false;
  XStoreName(d, shown.window, kTitle);
  set_window_identity(d, shown.window, cover.icon);
  // An empty input region: every click and move goes to what lies below.
  XShapeCombineRectangles(d, shown.window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  shown.frame = XCreateImage(d, visual.visual, 32, ZPixmap, 0,
                             reinterpret_cast<char*>(cairo_image_surface_get_data(image)),
                             static_cast<unsigned>(cover.width), static_cast<unsigned>(cover.height), 32,
                             cairo_image_surface_get_stride(image));
  if (shown.frame == nullptr) return false;
  shown.gc = XCreateGC(d, shown.window, 0, nullptr);
  return true;
}

// On top when the application had the foreground; else just below the
// application's window, else below the window that was above it. Placed in
// the stack before it is mapped, so it never shows, even for a moment, on
// top of the application it should lie under.
void map_cover_in_stack(const CoverWindow& shown, const HoldCover& cover) {
  Display* d = shown.dpy;
  XWindowChanges changes{};
  unsigned stack_mask = 0;
  if (!cover.cover) {
    for (std::uint64_t sibling : {cover.window, cover.above}) {
      const auto w = static_cast<Window>(sibling);
      const Window top = window_exists(d, w) ? top_level_of(d, w) : 0;
      if (top != 0) {
        changes.sibling = top;
        changes.stack_mode = Below;
        stack_mask = CWSibling | CWStackMode;
        break;
      }
    }
  }
  if (stack_mask != 0) {
    XConfigureWindow(d, shown.window, stack_mask, &changes);
    XMapWindow(d, shown.window);
  } else {
    XMapRaised(d, shown.window);
  }
}

// True when the user's input since `last` ended the cover: a click or key
// while a window of another program than the outgoing launcher has the
// foreground (a move alone counts only with a button held).
bool input_ends_cover(Display* d, const HoldCover& cover, InputState& last) {
  const InputState now = read_input(d);
  const bool moved = now.x != last.x || now.y != last.y;
  constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask;
  const bool input = moved || now.buttons != last.buttons || now.keys != last.keys;
  bool ends = false;
  if (input) {
    const std::uint32_t owner = active_window_pid(d);
    ends = owner != 0 && owner != cover.outgoing_pid && (!moved || (now.buttons & kButtons) != 0);
  }
  last = now;
  return ends;
}

// Keeps the cover up, repainting it when uncovered, until its time limit,
// the end of its parent or, for a cover, the user's input.
void hold_until_ended(const CoverWindow& shown, const HoldCover& cover) {
  Display* d = shown.dpy;
  using Clock = std::chrono::steady_clock;
  const auto shown_at = Clock::now();
  InputState last = read_input(d);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == Expose) shown.put();
    }
    if (Clock::now() - shown_at > cover.limit) break;
    if (cover.parent && cover.parent->has_ended()) break;
    if (cover.cover && input_ends_cover(d, cover, last)) break;
    pollfd wake{ConnectionNumber(d), POLLIN, 0};
    (void)retry_on_eintr([&] { return ::poll(&wake, 1, static_cast<int>(cover.pass.count())); });
  }
}

}  // namespace

int run_hold_cover(const HoldCover& cover) {
  if (cover.width < kMinSide || cover.width > kMaxSide || cover.height < kMinSide || cover.height > kMaxSide) return 1;
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return 1;
  Display* d = display.get();
  XSetErrorHandler(ignore_x_error);
  XVisualInfo visual;
  if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &visual)) return 1;

  SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cover.width, cover.height));
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS || !paint_cover(image.get(), cover)) return 1;

  CoverWindow shown{d};
  if (!create_cover_window(shown, cover, visual, image.get())) return 1;
  map_cover_in_stack(shown, cover);
  shown.put();
  XFlush(d);
  hold_until_ended(shown, cover);
  return 0;
}

}  // namespace orbel::platform
