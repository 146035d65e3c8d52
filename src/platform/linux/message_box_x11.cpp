/*
 * Shows an error dialog drawn with Cairo on plain Xlib windows and blocks until it is closed or
 * the display connection breaks. The text is wrapped first, because the number of lines fixes the
 * window's height; then the windows are created, described and mapped, and events are served until
 * Dialog::handle reports a close. Painting happens only in answer to events, from the state kept
 * in Dialog. Xlib's error handlers are replaced meanwhile, and g_display_lost carries a broken
 * connection from them to the event loop.
 */
#include "platform/linux/message_box_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cairo-xlib.h>
#include <cairo.h>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "platform/linux/x11_identity.hpp"

namespace orbel::platform {
namespace {

constexpr int kDialogWidth = 440;
constexpr int kMargin = 20;
constexpr int kIconSize = 32;
constexpr int kTextLeft = kMargin + kIconSize + 16;
constexpr double kFontSize = 14;
constexpr int kLineHeight = 20;
constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 30;

// Lost connection while the dialog is up: Xlib's default would exit the
// process, but the caller decides how the launcher ends.
bool g_display_lost = false;

// Xlib's default handler ends the process on a protocol error; here a refused request, such as
// focusing a window that isn't viewable, is simply dropped.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
int note_io_error(Display*) { return 0; }
// It returns, so the Xlib call that failed returns to its caller too; the flag is the sign to make
// no further use of the display.
void note_io_exit(Display*, void*) { g_display_lost = true; }

// Measuring and painting both select the font here; a difference between them would let wrapped
// lines run past the width they were measured for.
struct Fonts {
  static void select(cairo_t* cr) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, kFontSize);
  }
};

double text_width(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  return ext.x_advance;
}

// A word wider than a whole line (a long path) is split between characters,
// never inside one, so no part of it is cut off at the dialog's edge.
void split_long_word(cairo_t* cr, std::string& word, double max_width, std::vector<std::string>& lines) {
  while (text_width(cr, word) > max_width) {
    std::size_t cut = 0;
    // Tries the prefixes that end on a character boundary and keeps the longest that fits. In
    // UTF-8, bytes of the form 10xxxxxx continue a character: for "é" (C3 A9) i = 1 is skipped
    // because word[1] is A9, and i = 2 is tried.
    for (std::size_t i = 1; i <= word.size(); ++i) {
      bool boundary = i == word.size() || (static_cast<unsigned char>(word[i]) & 0xC0) != 0x80;
      if (!boundary) continue;
      if (text_width(cr, word.substr(0, i)) > max_width) break;
      cut = i;
    }
    // When not even the first character fits, the word stays whole; cutting at 0 would push empty
    // lines forever.
    if (cut == 0 || cut == word.size()) return;
    lines.push_back(word.substr(0, cut));
    word.erase(0, cut);
  }
}

// Greedy word wrap by measured width; explicit newlines start a new line.
std::vector<std::string> wrap_text(cairo_t* cr, std::string_view text, double max_width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The <= lets an empty text, or the part after a final newline, still give a line: "a" and a
  // newline yield "a" and an empty line.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line;
    std::size_t pos = 0;
    while (pos < para.size()) {
      std::size_t space = para.find(' ', pos);
      std::string word(para.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos));
      pos = space == std::string_view::npos ? para.size() : space + 1;
      std::string candidate = line.empty() ? word : line + " " + word;
      if (text_width(cr, candidate) <= max_width) {
        line = candidate;
        continue;
      }
      if (!line.empty()) lines.push_back(line);
      split_long_word(cr, word, max_width, lines);
      line = word;
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// dpy and height must be set before the windows are created, and lines before the first paint.
struct Dialog {
  Display* dpy = nullptr;
  Window window = 0;
  Window button = 0;
  Atom wm_delete = 0;
  int width = kDialogWidth;
  int height = 0;
  std::vector<std::string> lines;
  bool button_down = false;

  void paint_window() {
    cairo_surface_t* surface =
        cairo_xlib_surface_create(dpy, window, DefaultVisual(dpy, DefaultScreen(dpy)), width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
    cairo_paint(cr);

    double cx = kMargin + kIconSize / 2.0;
    double cy = kMargin + kIconSize / 2.0;
    cairo_arc(cr, cx, cy, kIconSize / 2.0, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.80, 0.16, 0.16);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 3);
    double d = kIconSize / 5.0;
    cairo_move_to(cr, cx - d, cy - d);
    cairo_line_to(cr, cx + d, cy + d);
    cairo_move_to(cr, cx + d, cy - d);
    cairo_line_to(cr, cx - d, cy + d);
    cairo_stroke(cr);

    Fonts::select(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      cairo_move_to(cr, kTextLeft, kMargin + 15 + static_cast<double>(i) * kLineHeight);
      cairo_show_text(cr, lines[i].c_str());
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

  void paint_button() {
    cairo_surface_t* surface = cairo_xlib_surface_create(dpy, button, DefaultVisual(dpy, DefaultScreen(dpy)),
                                                         kButtonWidth, kButtonHeight);
    cairo_t* cr = cairo_create(surface);
    double shade = button_down ? 0.78 : 0.88;
    cairo_set_source_rgb(cr, shade, shade, shade);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, kButtonWidth - 1, kButtonHeight - 1);
    cairo_stroke(cr);
    Fonts::select(cr);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, "OK", &ext);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    // The letters stand above the baseline, so it goes half their height below the middle: a
    // height of 10 gives (30 + 10) / 2 = 20, with the text from 10 to 20.
    cairo_move_to(cr, (kButtonWidth - ext.x_advance) / 2, (kButtonHeight + ext.height) / 2);
    cairo_show_text(cr, "OK");
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

  // True when the event closes the dialog.
  bool handle(XEvent& ev) {
    switch (ev.type) {
      case Expose:
        // Exposed areas come as a series of events counting down to 0; painting waits for the last
        // one, since a paint redraws the whole window.
        if (ev.xexpose.count == 0) {
          if (ev.xexpose.window == window) paint_window();
          if (ev.xexpose.window == button) paint_button();
        }
        return false;
      case MapNotify:
        // X refuses focus to a window that isn't viewable, so this waits for the map notice; a
        // refusal still possible then is dropped by ignore_x_error.
        if (ev.xmap.window == window) XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
        return false;
      case KeyPress: {
        // Index 0 is the unshifted symbol, so held modifiers such as Shift make no difference.
        KeySym sym = XLookupKeysym(&ev.xkey, 0);
        return sym == XK_Return || sym == XK_KP_Enter || sym == XK_Escape;
      }
      case ButtonPress:
        if (ev.xbutton.window == button && ev.xbutton.button == Button1) {
          button_down = true;
          paint_button();
        }
        return false;
      case ButtonRelease:
        // The press grabs the pointer for the button, so the release arrives here even from
        // outside it, with coordinates that can be negative or past the button's size.
        if (ev.xbutton.window == button && ev.xbutton.button == Button1 && button_down) {
          button_down = false;
          paint_button();
          // Released outside the button: the press is withdrawn.
          return ev.xbutton.x >= 0 && ev.xbutton.y >= 0 && ev.xbutton.x < kButtonWidth &&
                 ev.xbutton.y < kButtonHeight;
        }
        return false;
      case ClientMessage:
        return static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete;
      // The window can also be destroyed by another client; without this case the loop would go on
      // waiting for a dialog that is gone.
      case DestroyNotify:
        return ev.xdestroywindow.window == window;
      default:
        return false;
    }
  }
};

}  // namespace

std::vector<std::string> dialog_lines(std::string_view text) {
  // Cairo refuses a whole context over one invalid byte, and the dialog
  // would then show nothing: a message naming a folder in another encoding
  // shows U+FFFD in its place instead.
  const std::string clean = lossy_utf8(text);
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(probe);
  Fonts::select(cr);
  std::vector<std::string> lines = wrap_text(cr, clean, kDialogWidth - kTextLeft - kMargin);
  cairo_destroy(cr);
  cairo_surface_destroy(probe);
  return lines;
}

namespace {

struct DialogPlace {
  int x = 0;
  int y = 0;
};

// The dialog's window centred on the screen, and its OK button; neither is
// mapped yet.
DialogPlace create_dialog_windows(Dialog& d) {
  Display* dpy = d.dpy;
  int screen = DefaultScreen(dpy);
  int x = std::max(0, (DisplayWidth(dpy, screen) - d.width) / 2);
  int y = std::max(0, (DisplayHeight(dpy, screen) - d.height) / 2);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(dpy, screen);
  attrs.event_mask = ExposureMask | KeyPressMask | StructureNotifyMask;
  d.window = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(d.width),
                           static_cast<unsigned>(d.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWEventMask, &attrs);
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask;
  d.button = XCreateWindow(dpy, d.window, d.width - kMargin - kButtonWidth, d.height - kMargin - kButtonHeight,
                           kButtonWidth, kButtonHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWEventMask, &attrs);
  return {x, y};
}

// What the window manager reads before the dialog is mapped: its title, that
// it is a dialog, its class, that it takes focus, its fixed size and place,
// the close box's protocol and the launcher's identity.
void describe_dialog_window(Dialog& d, std::string_view caption, DialogPlace place, const WindowIcon& icon) {
  Display* dpy = d.dpy;
  std::string title(caption);
  XStoreName(dpy, d.window, title.c_str());
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XChangeProperty(dpy, d.window, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  Atom dialog_type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(dpy, d.window, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialog_type), 1);
  XClassHint class_hint{const_cast<char*>("orbel"), const_cast<char*>("Orbel")};
  XSetClassHint(dpy, d.window, &class_hint);
  XWMHints wm_hints{};
  wm_hints.flags = InputHint;
  wm_hints.input = True;
  XSetWMHints(dpy, d.window, &wm_hints);
  XSizeHints size_hints{};
  size_hints.flags = PPosition | PMinSize | PMaxSize;
  size_hints.x = place.x;
  size_hints.y = place.y;
  // Equal minimum and maximum sizes ask the window manager for no resizing; the wrapping and the
  // button's place are worked out once, for this size.
  size_hints.min_width = size_hints.max_width = d.width;
  size_hints.min_height = size_hints.max_height = d.height;
  XSetWMNormalHints(dpy, d.window, &size_hints);
  d.wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(dpy, d.window, &d.wm_delete, 1);
  set_window_identity(dpy, d.window, icon);
}

// Serves the dialog's events until it is closed or the display is gone.
void run_dialog(Dialog& d) {
  Display* dpy = d.dpy;
  bool done = false;
  while (!done && !g_display_lost) {
    // XPending flushes buffered requests and reads what has arrived. The queue must be empty
    // before poll, because events Xlib already holds don't make the socket readable and the wait
    // has no time limit.
    while (!done && !g_display_lost && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      done = d.handle(ev);
    }
    if (done || g_display_lost) break;
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
    if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // Let Xlib notice the broken connection through its own read.
      XPending(dpy);
      if (!(pfd.revents & POLLIN)) break;
    }
  }
}

}  // namespace

bool show_x11_error_dialog(std::string_view caption, std::string_view text, const WindowIcon& icon) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  // A dialog shown earlier may have left the flag set, which would end run_dialog at once.
  g_display_lost = false;
  // These two handlers belong to the whole process, so the previous ones are kept and put back at
  // the end; the exit handler belongs to this display alone.
  XErrorHandler old_error = XSetErrorHandler(ignore_x_error);
  XIOErrorHandler old_io = XSetIOErrorHandler(note_io_error);
  XSetIOErrorExitHandler(dpy, note_io_exit, nullptr);

  Dialog d;
  d.dpy = dpy;
  d.lines = dialog_lines(text);
  int text_height = static_cast<int>(d.lines.size()) * kLineHeight;
  // One line gives 20 + 32 + 20 + 30 + 20 = 122, the icon setting the minimum; three lines put 60
  // in place of 32, so 150.
  d.height = kMargin + std::max(kIconSize, text_height) + kMargin + kButtonHeight + kMargin;

  const DialogPlace place = create_dialog_windows(d);
  describe_dialog_window(d, caption, place, icon);
  // A mapped child of an unmapped parent stays hidden, so mapping the button first lets it appear
  // together with the window.
  XMapWindow(dpy, d.button);
  XMapWindow(dpy, d.window);
  XFlush(dpy);
  run_dialog(d);

  // Both calls talk to the server, so they are made only while the connection stands.
  if (!g_display_lost) {
    XDestroyWindow(dpy, d.window);
    XCloseDisplay(dpy);
  }
  XSetErrorHandler(old_error);
  XSetIOErrorHandler(old_io);
  return true;
}

}  // namespace orbel::platform
