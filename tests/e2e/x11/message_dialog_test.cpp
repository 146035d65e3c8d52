// The refusal dialog on a real X server (an Xvfb of the test's own): it shows
// the refusal under the title "Orbel", and each way of closing it lets the
// launcher end with code 1.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "e2e/entry/orbel_run.hpp"
#include "support/process_guard.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace orbel::testing {
namespace {

// Hang guards only: how long to keep looking before calling it a failure.
constexpr auto kWaitLimit = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::milliseconds(20);

const char* const kXvfb = "/usr/bin/Xvfb";

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    server_ = ProcessGuard::fork([&] {
      dup2(fds[1], 3);  // dup2 clears close-on-exec
      execl(kXvfb, kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24",
            static_cast<char*>(nullptr));
      return 127;
    });
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  ProcessGuard server_;
  std::string display_;
};

class RunningOrbel {
 public:
  RunningOrbel(const OrbelHome& home, const std::string& display, const fs::path& err_file) {
    std::vector<std::string> env = home.env({{"DISPLAY", display}});
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    orbel_ = ProcessGuard::fork([&] {
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      execle(ORBEL_EXE, ORBEL_EXE, "--refused-option", static_cast<char*>(nullptr), envp.data());
      return 127;
    });
  }
  // The exit code once it ended within the guard; none when it still runs.
  std::optional<int> wait_end() { return orbel_.exit_code(kWaitLimit); }

 private:
  ProcessGuard orbel_;
};

Window find_titled_window(Display* dpy, const std::string& title) {
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent_return, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attrs;
        if (XFetchName(dpy, children[i], &name) && name != nullptr) {
          if (title == name && XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable) {
            found = children[i];
          }
          XFree(name);
        }
      }
      if (children) XFree(children);
    }
    if (found) return found;
    std::this_thread::sleep_for(kPollPause);
  }
  return 0;
}

void send_key(Display* dpy, Window w, KeySym sym) {
  XEvent ev{};
  ev.xkey.type = KeyPress;
  ev.xkey.display = dpy;
  ev.xkey.window = w;
  ev.xkey.root = DefaultRootWindow(dpy);
  ev.xkey.keycode = XKeysymToKeycode(dpy, sym);
  ev.xkey.same_screen = True;
  XSendEvent(dpy, w, True, KeyPressMask, &ev);
}

void send_close(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
}

void click_button(Display* dpy, Window dialog) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(dpy, dialog, &root_return, &parent_return, &children, &count);
  ASSERT_EQ(count, 1u) << "the dialog has one button";
  Window button = children[0];
  XFree(children);
  for (int type : {ButtonPress, ButtonRelease}) {
    XEvent ev{};
    ev.xbutton.type = type;
    ev.xbutton.window = button;
    ev.xbutton.root = DefaultRootWindow(dpy);
    ev.xbutton.button = Button1;
    ev.xbutton.x = 5;
    ev.xbutton.y = 5;
    ev.xbutton.same_screen = True;
    XSendEvent(dpy, button, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
  }
}

TEST(RefusalDialog, ShowsTheRefusalAndClosesEveryWay) {
  if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << "no Xvfb on this machine";
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);

  enum Way { kEscape, kEnter, kClose, kButton };
  for (Way way : {kEscape, kEnter, kClose, kButton}) {
    OrbelHome home;
    fs::path err = home.dir() / "stderr";
    RunningOrbel orbel(home, xvfb.display(), err);
    Window dialog = find_titled_window(dpy, "Orbel");
    ASSERT_NE(dialog, 0u) << "way " << way;
    switch (way) {
      case kEscape: send_key(dpy, dialog, XK_Escape); break;
      case kEnter: send_key(dpy, dialog, XK_Return); break;
      case kClose: send_close(dpy, dialog); break;
      case kButton: click_button(dpy, dialog); break;
    }
    XFlush(dpy);
    EXPECT_EQ(orbel.wait_end(), std::optional<int>(1)) << "way " << way;
    EXPECT_EQ(read_text(err), "Open Orbel directly without command-line options.\n");
  }
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace orbel::testing
